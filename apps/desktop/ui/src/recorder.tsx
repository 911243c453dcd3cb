// The meeting recorder badge: the running time and "Stop"; it folds to the
// mascot 4 s after it appears and opens while the pointer is over it.

import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { windowAction } from "./bridge";
import { api } from "./client";
import { uiEvents, useEvent } from "./events";
import { formatDuration } from "./format";
import { Rabbit } from "./Rabbit";

export const FOLD_AFTER_MS = 4000;

function resize(expanded: boolean) {
  api.recorderResize(expanded).catch(() => {});
}

export function Recorder() {
  const [open, setOpen] = useState(true);
  const [elapsed, setElapsed] = useState(0);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    const timer = setTimeout(() => {
      setOpen(false);
      resize(false);
    }, FOLD_AFTER_MS);
    return () => clearTimeout(timer);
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
        setOpen(true);
        resize(true);
      }}
      onMouseLeave={() => {
        setOpen(false);
        resize(false);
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
