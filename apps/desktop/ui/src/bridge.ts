// The one place that knows how the pages talk to the native side. The shell
// registers two script message handlers: "mu" answers commands with a promise,
// "muWindow" takes window actions. Native events arrive as a "mu-event"
// CustomEvent on the window with detail {event, payload}.

export type WindowOp = "minimize" | "toggleMaximize" | "close" | "startDrag";

interface MessageHandler {
  postMessage(message: unknown): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

function handler(name: string): MessageHandler | undefined {
  return globalThis.window?.webkit?.messageHandlers?.[name];
}

// The native side rejects with an Error whose message is the command's error
// text; the pages only ever see that text.
function nativeText(failure: unknown): unknown {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return failure;
}

export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const mu = handler("mu");
  if (!mu) return Promise.reject("the native side is not connected");
  try {
    return Promise.resolve(mu.postMessage({ cmd, args })).catch((failure) => Promise.reject(nativeText(failure)));
  } catch (failure) {
    return Promise.reject(nativeText(failure));
  }
}

export function windowAction(op: WindowOp): void {
  try {
    const reply = handler("muWindow")?.postMessage({ op });
    // A refused action is not the page's business (the shell decides what a window may do).
    if (reply && typeof (reply as Promise<unknown>).catch === "function") (reply as Promise<unknown>).catch(() => {});
  } catch {
    /* refused */
  }
}

export type EventHandler = (payload: unknown) => void;

// Calls `handle` with the payload of every native event named `name` until the
// returned function is called.
export function listen(name: string, handle: EventHandler): () => void {
  const onEvent = (e: Event) => {
    const detail = (e as CustomEvent).detail as { event?: unknown; payload?: unknown } | null | undefined;
    if (detail && detail.event === name) handle(detail.payload);
  };
  globalThis.addEventListener("mu-event", onEvent);
  return () => globalThis.removeEventListener("mu-event", onEvent);
}

// Writes text to the clipboard: the Clipboard API, else the older copy command
// on a hidden text area. Rejects with a text when neither worked.
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    /* fall back below */
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  area.remove();
  if (!copied) throw "could not copy to the clipboard";
}
