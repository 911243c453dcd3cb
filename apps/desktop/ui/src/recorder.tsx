// The meeting recorder badge: the running time and "Stop"; it folds to the
// mascot 4 s after it appears and opens while the pointer is over it.

import { render } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { windowAction } from "./bridge";
import { api } from "./client";
import { uiEvents, useEvent } from "./events";
import { formatDuration } from "./format";
import { paceAnimations } from "./pace";
import { Rabbit } from "./Rabbit";

export const FOLD_AFTER_MS = 4000;
// A leave the pointer takes back within this time is the window moving under
// a resting pointer, not the user: the window grows and moves in steps, and
// on a busy machine the pointer can lie outside it between them. Folding then
// moved the window under the pointer again, which opened it, back and forth.
export const LEAVE_GRACE_MS = 400;

function resize(expanded: boolean) {
  api.recorderResize(expanded).catch(() => {});
}

export function Recorder() {
  const [open, setOpen] = useState(true);
  const [elapsed, setElapsed] = useState(0);
  const [saving, setSaving] = useState(false);
  const leaving = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useLayoutEffect(paceAnimations);

  useEffect(() => {
    const timer = setTimeout(() => {
      setOpen(false);
      resize(false);
    }, FOLD_AFTER_MS);
    return () => {
      clearTimeout(timer);
      clearTimeout(leaving.current);
    };
  }, []);

  useEvent(uiEvents.core, (payload) => {
    if (payload?.type === "meeting_progress" && typeof payload.elapsed_ms === "number") setElapsed(payload.elapsed_ms);
  });

  const stop = () => {
    setSaving(true);
    api.meetingStop().catch(() => setSaving(false));
  };

  return (
    <div
      class={open ? "badge-rec open" : "badge-rec"}
      onMouseEnter={() => {
        clearTimeout(leaving.current);
        setOpen(true);
        resize(true);
      }}
      onMouseLeave={() => {
        clearTimeout(leaving.current);
        leaving.current = setTimeout(() => {
          setOpen(false);
          resize(false);
        }, LEAVE_GRACE_MS);
      }}
      onMouseDown={(e) => {
        if (e.button === 0 && !(e.target as Element).closest("button")) windowAction("startDrag");
      }}
    >
      <div class="badge-face">
        <Rabbit pose="listening" />
        <span class="rec-dot" aria-hidden="true" />
      </div>
      {open && (
        <>
          <span class="rec-time">Recording {formatDuration(elapsed)}</span>
          <button type="button" class="rec-stop" disabled={saving} onClick={stop}>
            {saving ? "Saving…" : "Stop"}
          </button>
        </>
      )}
    </div>
  );
}

render(<Recorder />, document.getElementById("app")!);
