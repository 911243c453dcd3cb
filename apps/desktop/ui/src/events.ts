// Native events as the pages subscribe to them.

import { useLayoutEffect, useRef } from "preact/hooks";
import { listen } from "./bridge";

export const uiEvents = {
  core: "core-event",
  settingsChanged: "settings-changed",
  modelProgress: "model-progress",
  modelFinished: "model-finished",
  openPage: "open-page",
} as const;

export type UiEventName = (typeof uiEvents)[keyof typeof uiEvents];

export function onEvent(name: UiEventName, handler: (payload: any) => void): () => void {
  return listen(name, handler);
}

// While the calling component is mounted, every event `name` calls the newest
// `handler` the component rendered with. The subscription is made as the
// component commits, not after the first paint as with useEffect, so an event
// sent as soon as the page has loaded is not lost.
export function useEvent(name: UiEventName, handler: (payload: any) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useLayoutEffect(() => listen(name, (payload) => latest.current(payload)), [name]);
}
