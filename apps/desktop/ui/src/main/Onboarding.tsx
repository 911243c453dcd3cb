// The first-run guide: four steps, shown until the settings say it is done.

import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../client";
import type { AudioDevice } from "../types";
import { Button, Card, DeviceSelect, KeyCaps, Logo, Notice, Row } from "./blocks";
import { ModelCard } from "./ModelCard";
import { PermissionBanner } from "./PermissionBanner";
import { finishingOnboarding, modelsStore, settingsStore } from "./state";

export const MIC_NOTICE =
  "If nothing is heard, check in your system's sound settings that the microphone is on and not muted.";

function StepBars({ step }: { step: number }) {
  return (
    <div class="steps" role="img" aria-label={`Step ${step} of 4`}>
      {[1, 2, 3, 4].map((n) => (
        <span key={n} class={n <= step ? "step-bar filled" : "step-bar"} />
      ))}
    </div>
  );
}

export function Onboarding() {
  const [step, setStep] = useState(1);
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [practice, setPractice] = useState("");
  const [finishing, setFinishing] = useState(false);
  const [finishError, setFinishError] = useState<string | null>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const firstRender = useRef(true);

  useEffect(() => {
    let live = true;
    api
      .listInputDevices()
      .then((list) => live && setDevices(Array.isArray(list) ? list : []))
      .catch(() => live && setDevices([]));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    heading.current?.focus();
  }, [step]);

  const settings = settingsStore.settings;
  if (!settings) return null;
  const model = modelsStore.models.find((m) => m.id === settings.model_id);
  const modelReady = model?.status === "ready";

  // The onboarding ends only when the save that marks it done succeeded: the
  // frame keeps it up while `finishingOnboarding` is set, although the settings
  // already show the optimistic document.
  const finish = async () => {
    setFinishing(true);
    setFinishError(null);
    finishingOnboarding.value = true;
    await settingsStore.update({ onboarding_done: true });
    const failure = settingsStore.error;
    if (failure !== null) setFinishError(failure);
    setFinishing(false);
    finishingOnboarding.value = false;
  };

  const go = (n: number) => setStep(n);

  return (
    <main class="onboarding zoomed">
      <div class="onboarding-panel">
        <StepBars step={step} />
        <PermissionBanner />
        {step === 1 && (
          <div class="step">
            <Logo width={240} />
            <h1 ref={heading} tabIndex={-1}>
              Say it. Murmel writes it.
            </h1>
            <p>Hold a shortcut, say what you mean, let go. Murmel writes clean text wherever your cursor is.</p>
            <div class="step-buttons">
              <Button onClick={() => go(2)}>Get started</Button>
            </div>
          </div>
        )}
        {step === 2 && (
          <div class="step">
            <h1 ref={heading} tabIndex={-1}>
              Your microphone
            </h1>
            <p>Pick the microphone you want to dictate with.</p>
            <Card>
              <Row label="Microphone">
                <DeviceSelect
                  label="Microphone"
                  value={settings.input_device}
                  none="System default"
                  devices={devices}
                  onChange={(input_device) => void settingsStore.update({ input_device })}
                />
              </Row>
            </Card>
            <Notice>{MIC_NOTICE}</Notice>
            <div class="step-buttons">
              <Button variant="ghost" onClick={() => go(1)}>
                Back
              </Button>
              <Button onClick={() => go(3)}>Continue</Button>
            </div>
          </div>
        )}
        {step === 3 && (
          <div class="step">
            <h1 ref={heading} tabIndex={-1}>
              Download a speech model
            </h1>
            <p>This is the voice recognition. It is a one-time download; after that Murmel works offline.</p>
            {model && <ModelCard model={model} settings={settingsStore} models={modelsStore} level={2} />}
            <div class="step-buttons">
              <Button variant="ghost" onClick={() => go(2)}>
                Back
              </Button>
              {modelReady ? (
                <Button onClick={() => go(4)}>Continue</Button>
              ) : (
                <Button variant="secondary" onClick={() => go(4)}>
                  Skip for now
                </Button>
              )}
            </div>
          </div>
        )}
        {step === 4 && (
          <div class="step">
            <h1 ref={heading} tabIndex={-1}>
              Try it
            </h1>
            <p>
              Click in the box below, hold <KeyCaps combo={settings.hotkey} /> and speak, then let go.
            </p>
            <textarea
              class="field practice"
              rows={5}
              aria-label="Practice area"
              placeholder="Your words will appear here"
              value={practice}
              onInput={(e) => setPractice((e.currentTarget as HTMLTextAreaElement).value)}
            />
            {!modelReady && <Notice>No speech model is installed yet. You can download one later in Speech models.</Notice>}
            {finishError && <Notice error>{finishError}</Notice>}
            <div class="step-buttons">
              <Button variant="ghost" onClick={() => go(3)}>
                Back
              </Button>
              <Button onClick={() => void finish()} disabled={finishing}>
                Finish
              </Button>
            </div>
          </div>
        )}
      </div>
    </main>
  );
}
