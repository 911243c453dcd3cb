// The meeting prompt bubble: offers to record a call another program started.

import { render } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
import { api, errorText } from "./client";
import { X } from "./icons";
import { paceAnimations } from "./pace";
import { promptAppName } from "./small";
import symbol from "./art/symbol.svg";

export function Prompt({ app }: { app: string }) {
  const [starting, setStarting] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  useLayoutEffect(paceAnimations);

  const record = () => {
    setStarting(true);
    api.meetingPromptStart(app).catch((failure) => {
      setMessage(errorText(failure));
      setStarting(false);
    });
  };

  return (
    <div class="pill prompt" role="alertdialog" aria-label="Meeting detected">
      <img class="prompt-symbol" src={symbol} alt="" width={22} height={22} />
      <span class="pill-text prompt-text">{message ?? `${app} call detected`}</span>
      <button type="button" class="prompt-record" disabled={starting} onClick={record}>
        {starting ? "Starting…" : "Record meeting"}
      </button>
      <button type="button" class="prompt-close" aria-label="Not now" onClick={() => void api.meetingPromptDismiss().catch(() => {})}>
        <X size={16} strokeWidth={2} aria-hidden />
      </button>
    </div>
  );
}

render(<Prompt app={promptAppName(location.href)} />, document.getElementById("app")!);
