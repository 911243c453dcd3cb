// The main window's store instances; they live as long as the page.
import { signal } from "@preact/signals";
import { createModelsStore, createPageStore, createSessionStore, createSettingsStore, createUiStore } from "./stores";

export const settingsStore = createSettingsStore();
export const modelsStore = createModelsStore();
export const sessionStore = createSessionStore();
export const pageStore = createPageStore();
export const uiStore = createUiStore();

// Set while the save of "Finish" is under way, so the onboarding stays shown
// until that save has succeeded.
export const finishingOnboarding = signal(false);
