// The main window: title bar, start screen, onboarding and the sidebar layout.

import { useEffect } from "preact/hooks";
import { windowAction } from "../bridge";
import { api } from "../client";
import { uiEvents, useEvent } from "../events";
import { MessageSquareHeart, Minus, PanelLeftClose, PanelLeftOpen, Square, X } from "../icons";
import { Button, Logo, Notice } from "./blocks";
import { Onboarding } from "./Onboarding";
import { MAIN_PAGE_TABLE } from "./pages";
import { finishingOnboarding, modelsStore, pageStore, sessionStore, settingsStore, uiStore } from "./state";
import { ZOOM } from "./stores";

const ICON_PROPS = { size: 18, strokeWidth: 1.5, "aria-hidden": true } as const;

// Ctrl (or the Super key) with B, without Shift or Alt.
export function isSidebarShortcut(e: KeyboardEvent): boolean {
  return (e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && (e.key === "b" || e.key === "B");
}

function startDrag(e: MouseEvent) {
  if (e.button === 0 && e.target === e.currentTarget) windowAction("startDrag");
}

function TitleBar() {
  const open = uiStore.sidebarOpen;
  const name = open ? "Hide the sidebar" : "Show the sidebar";
  return (
    <div class="titlebar" onMouseDown={startDrag}>
      {uiStore.shell && (
        <button
          type="button"
          class="titlebar-button sidebar-toggle"
          aria-label={name}
          title={`${name} (Ctrl+B)`}
          aria-expanded={open}
          onClick={() => uiStore.toggleSidebar()}
        >
          {open ? <PanelLeftClose {...ICON_PROPS} /> : <PanelLeftOpen {...ICON_PROPS} />}
        </button>
      )}
      <div class="titlebar-drag" onMouseDown={startDrag} />
      <div class="window-buttons">
        <button type="button" class="window-button" aria-label="Minimise" onClick={() => windowAction("minimize")}>
          <Minus size={16} strokeWidth={1.5} aria-hidden />
        </button>
        <button type="button" class="window-button" aria-label="Maximise" onClick={() => windowAction("toggleMaximize")}>
          <Square size={13} strokeWidth={1.5} aria-hidden />
        </button>
        <button type="button" class="window-button close" aria-label="Close to tray" onClick={() => windowAction("close")}>
          <X size={16} strokeWidth={1.5} aria-hidden />
        </button>
      </div>
    </div>
  );
}

function StartScreen() {
  const error = settingsStore.error;
  return (
    <div class="start zoomed" role="status" aria-live="polite">
      <Logo width={170} />
      {error === null ? (
        <p>Starting…</p>
      ) : (
        <>
          <Notice error>{error}</Notice>
          <Button onClick={() => void settingsStore.load()}>Try again</Button>
        </>
      )}
    </div>
  );
}

function Sidebar() {
  const open = uiStore.sidebarOpen;
  const current = pageStore.page;
  return (
    <aside class={open ? "sidebar" : "sidebar closed"} inert={!open} aria-hidden={!open}>
      <div class="sidebar-logo">
        <Logo width={150} />
      </div>
      <nav aria-label="Settings">
        <ul>
          {MAIN_PAGE_TABLE.map((page) => {
            const Icon = page.icon;
            const here = page.id === current;
            return (
              <li key={page.id}>
                <button
                  type="button"
                  class={here ? "nav-item current" : "nav-item"}
                  aria-current={here ? "page" : undefined}
                  onClick={() => pageStore.go(page.id)}
                >
                  <Icon {...ICON_PROPS} />
                  <span>{page.label}</span>
                </button>
              </li>
            );
          })}
        </ul>
      </nav>
      <div class="sidebar-foot">
        <Button variant="ghost" wide onClick={() => void api.openWeb("feedback").catch(() => {})}>
          <MessageSquareHeart {...ICON_PROPS} />
          <span>Send feedback</span>
        </Button>
      </div>
    </aside>
  );
}

function Layout() {
  useEffect(() => {
    uiStore.setShell(true);
    return () => uiStore.setShell(false);
  }, []);
  const page = MAIN_PAGE_TABLE.find((p) => p.id === pageStore.page) ?? MAIN_PAGE_TABLE[0];
  const View = page.view;
  return (
    <div class="layout zoomed">
      <Sidebar />
      <main class="content" aria-label={page.label}>
        <div class="page" key={page.id}>
          <View />
        </div>
      </main>
    </div>
  );
}

// "system" (or no settings yet) follows the colour-scheme preference live.
function useTheme(theme: string | undefined) {
  useEffect(() => {
    const root = document.documentElement;
    if (theme === "light" || theme === "dark") {
      root.dataset.theme = theme;
      return;
    }
    const query = globalThis.matchMedia?.("(prefers-color-scheme: dark)");
    const apply = () => {
      root.dataset.theme = query?.matches ? "dark" : "light";
    };
    apply();
    query?.addEventListener("change", apply);
    return () => query?.removeEventListener("change", apply);
  }, [theme]);
}

export function Frame() {
  const settings = settingsStore.settings;
  const zoom = ZOOM[uiStore.textSize];

  useEffect(() => {
    document.documentElement.style.setProperty("--ui-zoom", String(zoom));
  }, [zoom]);

  useEffect(() => {
    void settingsStore.load();
    void modelsStore.refresh();
    const onKey = (e: KeyboardEvent) => {
      if (!isSidebarShortcut(e)) return;
      e.preventDefault();
      uiStore.toggleSidebar();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  useEvent(uiEvents.core, (payload) => sessionStore.apply(payload));
  useEvent(uiEvents.settingsChanged, (payload) => {
    if (payload && typeof payload === "object") settingsStore.replace(payload);
  });
  useEvent(uiEvents.openPage, (payload) => pageStore.open(payload?.page, payload?.intent));
  useEvent(uiEvents.modelProgress, (payload) => modelsStore.onProgress(payload));
  useEvent(uiEvents.modelFinished, (payload) => void modelsStore.onFinished(payload));

  useTheme(settings?.theme);

  let body;
  if (settings === null) body = <StartScreen />;
  else if (settings.onboarding_done !== true || finishingOnboarding.value) body = <Onboarding />;
  else body = <Layout />;

  return (
    <div class="frame">
      <TitleBar />
      {body}
    </div>
  );
}
