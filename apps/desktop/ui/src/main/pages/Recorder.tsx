// Records a key combination by listening to the physical keys while the
// global shortcuts are paused.

import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../client";
import { Badge, Button, KeyCaps, keyLabel } from "../blocks";

const MODIFIERS = ["Ctrl", "Shift", "Alt", "Win"] as const;

export const NOT_USABLE = "That key cannot be used. Try a letter, a number, Space or an F key.";
export const NEEDS_MODIFIER = `Hold Ctrl, Alt or ${keyLabel("Win")} first, then press the key.`;

// The name of a physical key (KeyboardEvent.code), or null for a key we refuse.
export function keyName(code: string): string | null {
  const m = /^(Control|Shift|Alt|Meta|OS)(Left|Right)$/.exec(code);
  if (m) return { Control: "Ctrl", Shift: "Shift", Alt: "Alt", Meta: "Win", OS: "Win" }[m[1]]!;
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  const f = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (f) return code;
  if (code === "Space") return "Space";
  return null;
}

const isModifier = (key: string) => (MODIFIERS as readonly string[]).includes(key);

// Modifiers in their fixed order, then the other keys in plain character order.
export function chordText(keys: Iterable<string>): string {
  const all = [...new Set(keys)];
  const mods = MODIFIERS.filter((m) => all.includes(m));
  const rest = all.filter((k) => !isModifier(k)).sort();
  return [...mods, ...rest].join("+");
}

export type SaveChord = (chord: string) => Promise<string | null>;

export function ShortcutRecorder(props: { value: string; mode: "hold" | "combo"; label: string; save: SaveChord; off?: () => void }) {
  const [listening, setListening] = useState(false);
  const [held, setHeld] = useState<string[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const mounted = useRef(true);
  // The keyboard handlers read these, not the render's state.
  const live = useRef({ active: false, held: new Set<string>(), largest: [] as string[] });
  const stopRef = useRef<() => void>(() => {});

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      stopRef.current();
    };
  }, []);

  function start() {
    if (live.current.active) return;
    const state = { active: true, held: new Set<string>(), largest: [] as string[] };
    live.current = state;
    setMessage(null);
    setHeld([]);
    setListening(true);
    api.shortcutCapture(true).catch(() => {});

    const show = () => setHeld([...state.held]);
    const stop = () => {
      if (!state.active) return;
      state.active = false;
      window.removeEventListener("keydown", onDown, true);
      window.removeEventListener("keyup", onUp, true);
      window.removeEventListener("blur", stop);
      stopRef.current = () => {};
      api.shortcutCapture(false).catch(() => {});
      if (mounted.current) setListening(false);
    };
    const save = (chord: string) => {
      // The save's saveSettings goes out before shortcutCapture(false), so the
      // native side restores the shortcuts from the new settings.
      const pending = props.save(chord);
      stop();
      void pending.then(
        (text) => mounted.current && setMessage(text),
        () => {},
      );
    };
    const onDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.repeat) return;
      if (e.code === "Escape") return stop();
      const name = keyName(e.code);
      if (name === null) {
        setMessage(NOT_USABLE);
        return;
      }
      setMessage(null);
      state.held.add(name);
      const chord = [...state.held];
      if (chord.length >= state.largest.length) state.largest = chord;
      show();
      if (props.mode === "combo" && !isModifier(name)) {
        if (!chord.some(isModifier)) {
          setMessage(NEEDS_MODIFIER);
          state.held.delete(name);
          show();
          return;
        }
        save(chordText(chord));
      }
    };
    const onUp = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const name = keyName(e.code);
      if (name === null) return;
      state.held.delete(name);
      show();
      if (props.mode === "hold" && state.held.size === 0 && state.largest.length > 0) save(chordText(state.largest));
    };
    window.addEventListener("keydown", onDown, true);
    window.addEventListener("keyup", onUp, true);
    window.addEventListener("blur", stop);
    stopRef.current = stop;
  }

  const chord = chordText(held);
  return (
    <div class="recorder">
      <div class="recorder-line">
        {listening ? (
          <>
            <div class="recorder-listening" role="status" aria-label={`${props.label}: listening`}>
              {chord ? <KeyCaps combo={chord} /> : props.mode === "hold" ? "Press and hold the keys…" : "Press the keys…"}
            </div>
            <Button variant="ghost" onClick={() => stopRef.current()}>
              Cancel
            </Button>
          </>
        ) : (
          <>
            {props.value ? <KeyCaps combo={props.value} /> : <Badge>Off</Badge>}
            <Button variant="secondary" label={`Change ${props.label}`} onClick={start}>
              Change
            </Button>
            {props.off && props.value !== "" && (
              <Button variant="ghost" label={`Turn off ${props.label}`} onClick={props.off}>
                Off
              </Button>
            )}
          </>
        )}
      </div>
      {message !== null && (
        <div class="recorder-message" role="alert">
          {message}
        </div>
      )}
    </div>
  );
}
