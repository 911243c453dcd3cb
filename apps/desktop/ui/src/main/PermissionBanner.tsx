// Reports a dictation hotkey that could not start, and retries it every 3 s
// while it is shown.

import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../client";
import type { PermissionStatus } from "../types";
import { Button, Notice } from "./blocks";

export const RETRY_EVERY_MS = 3000;

export function PermissionBanner() {
  const [status, setStatus] = useState<PermissionStatus | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    api
      .permissionStatus()
      .then((reply) => mounted.current && setStatus(reply))
      .catch(() => {});
    return () => {
      mounted.current = false;
    };
  }, []);

  // A failed retry keeps the last status: nothing says the hotkey works.
  const retry = () =>
    api
      .retryHotkey()
      .then((reply) => mounted.current && setStatus(reply))
      .catch(() => {});

  const visible = status !== null && status.hotkey_ready === false;
  useEffect(() => {
    if (!visible) return;
    const timer = setInterval(() => void retry(), RETRY_EVERY_MS);
    return () => clearInterval(timer);
  }, [visible]);

  if (!visible) return null;
  return (
    <Notice error class="permission-banner block">
      <div class="notice-body">
        <strong>Murmel needs your permission</strong>
        {status.hotkey_error ? <div>{status.hotkey_error}</div> : null}
      </div>
      <Button variant="ghost" onClick={() => void retry()}>
        Check again
      </Button>
    </Notice>
  );
}
