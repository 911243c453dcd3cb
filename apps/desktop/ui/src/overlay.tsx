// The dictation overlay: a pill with the mascot, a phrase and the level meter.

import { render } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { uiEvents, useEvent } from "./events";
import { atNextFrame, paceAnimations } from "./pace";
import { Rabbit } from "./Rabbit";
import { LEVEL_WEIGHTS, barHeight, initialOverlay, overlayReduce, overlayView } from "./small";

function Tick() {
  return (
    <svg class="tick" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path d="M3 8.5l3.2 3.2L13 4.8" fill="none" stroke="var(--mu-mist)" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

export function Overlay() {
  const [state, setState] = useState(initialOverlay);
  // The latest level not yet drawn: levels are taken in at the next frame,
  // any other event at once (and a level older than it is dropped).
  const level = useRef<unknown>(undefined);
  useEvent(uiEvents.core, (payload) => {
    if (payload?.type !== "level") {
      level.current = undefined;
      setState((s) => overlayReduce(s, payload));
      return;
    }
    const queued = level.current !== undefined;
    level.current = payload;
    if (queued) return;
    atNextFrame(() => {
      const latest = level.current;
      level.current = undefined;
      if (latest !== undefined) setState((s) => overlayReduce(s, latest));
    });
  });
  useLayoutEffect(paceAnimations);
  const view = overlayView(state);
  if (!view) return null;
  const classes = ["pill", view.pose, view.dots ? "working" : ""].filter(Boolean).join(" ");
  return (
    <div class={classes} role="status" aria-live="polite">
      <Rabbit pose={view.pose} />
      {view.meter && (
        <div class="meter" aria-hidden="true">
          {LEVEL_WEIGHTS.map((w, i) => (
            <span key={i} class="bar" style={{ height: `${barHeight(state.level, w)}px` }} />
          ))}
        </div>
      )}
      {view.dots && (
        <div class="dots" aria-hidden="true">
          <span />
          <span />
          <span />
        </div>
      )}
      <span class="pill-text" key={view.text}>
        {view.text}
      </span>
      {view.pose === "done" && <Tick />}
    </div>
  );
}

render(<Overlay />, document.getElementById("app")!);
