// The "models", "online", "privacy" and "about" pages.

import { useEffect, useState } from "preact/hooks";
import { api, errorText } from "../../client";
import { formatDate, formatSize } from "../../format";
import type { AppInfo, CloudSettings, CloudStatus, Receipt, Settings } from "../../types";
import { Badge, Button, Card, CompanyLink, Logo, Notice, PageHeader, Row, Segmented, Switch, TextField } from "../blocks";
import { ModelCard } from "../ModelCard";
import { modelsStore, settingsStore } from "../state";
import { Confirm, saveOrText, useAlive } from "./common";

export function ModelsPage() {
  const models = modelsStore.models;
  const group = (kind: string) => models.filter((m) => m.kind === kind);
  const cards = (kind: string) => group(kind).map((m) => <ModelCard key={m.id} model={m} settings={settingsStore} models={modelsStore} level={3} />);
  return (
    <>
      <PageHeader title="Models" subtitle="Voice recognition and the writing assistant. Download once, use offline." />
      <Notice>
        Downloading a model is the only time Murmel uses the internet unless you connect your own online service. Files are checked against a
        fingerprint so a damaged download is never used. Bigger models understand you better but take longer.
      </Notice>
      <h2>Speech recognition</h2>
      {cards("speech")}
      {group("writing").length > 0 && (
        <>
          <h2>Writing assistant</h2>
          <p class="hint">Optional. Writes better meeting summaries and action items. Without it you still get an instant summary picked from the text.</p>
          {cards("writing")}
        </>
      )}
      {group("speaker").length > 0 && (
        <>
          <h2>Speaker labels</h2>
          <p class="hint">
            Optional. Lets a meeting transcript say who spoke (Speaker 1, Speaker 2, and so on) when you also record the other people.
          </p>
          {cards("speaker")}
        </>
      )}
    </>
  );
}

export const PRESETS: { name: string; base_url: string; asr_model: string; llm_model: string }[] = [
  { name: "OpenAI", base_url: "https://api.openai.com/v1", asr_model: "whisper-1", llm_model: "gpt-4o-mini" },
  { name: "Groq", base_url: "https://api.groq.com/openai/v1", asr_model: "whisper-large-v3-turbo", llm_model: "llama-3.1-8b-instant" },
];

// The service fields the draft edits; the two switches always save the stored object.
type ServiceFields = Pick<CloudSettings, "base_url" | "asr_model" | "llm_model">;
const FIELDS: (keyof ServiceFields)[] = ["base_url", "asr_model", "llm_model"];

export function hostOf(address: string): string {
  const rest = address.replace(/^https?:\/\//, "");
  const slash = rest.indexOf("/");
  return slash < 0 ? rest : rest.slice(0, slash);
}

type Message = { text: string; error: boolean } | null;

export function OnlinePage() {
  const settings = settingsStore.settings as Settings;
  const cloud = settings.cloud;
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const [key, setKey] = useState("");
  const [draft, setDraft] = useState<ServiceFields | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message>(null);
  const alive = useAlive();

  useEffect(() => {
    api.cloudStatus().then(
      (s) => alive.current && setStatus(s),
      () => {},
    );
  }, []);

  const hasKey = status?.has_key === true;
  const shown: ServiceFields = draft ?? { base_url: cloud.base_url, asr_model: cloud.asr_model, llm_model: cloud.llm_model };
  const differs = draft !== null && FIELDS.some((f) => draft[f] !== cloud[f]);
  // Audio goes to the saved service, so the host the user consents to is the saved one.
  const host = hostOf(String(cloud.base_url ?? ""));
  const hybrid = settings.processing === "hybrid";

  const change = (fields: Partial<ServiceFields>) => setDraft({ ...shown, ...fields });

  const run = async (action: () => Promise<void>, success: string) => {
    setBusy(true);
    setMessage(null);
    try {
      await action();
      if (alive.current) setMessage({ text: success, error: false });
    } catch (failure) {
      if (alive.current) setMessage({ text: errorText(failure), error: true });
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  const refused = async (partial: Partial<Settings>) => {
    const text = await saveOrText(partial);
    if (text !== null) throw text;
  };

  const save = () =>
    run(async () => {
      const current = (settingsStore.settings as Settings).cloud;
      await refused({ cloud: { ...current, ...shown } });
      if (alive.current) setDraft(null);
    }, "Saved.");
  const saveKey = () =>
    run(async () => {
      const reply = await api.setCloudKey(key);
      if (!alive.current) return;
      setStatus(reply);
      setKey("");
    }, "Key saved in your computer's secure credential store.");
  const removeKey = () =>
    run(async () => {
      const reply = await api.clearCloudKey();
      if (alive.current) setStatus(reply);
      await refused({ processing: "local" });
    }, "Key removed. Online mode is off.");
  const test = () =>
    run(async () => {
      await api.testCloudConnection();
    }, "The service accepted the key. Nothing of yours was sent.");

  const choose = (value: "local" | "hybrid") => {
    if (value === "local") {
      setConfirming(false);
      void settingsStore.update({ processing: "local" });
    } else if (!hybrid) {
      setConfirming(true);
    }
  };
  const switchSave = (member: "send_dictionary_hints" | "summaries", on: boolean) =>
    void settingsStore.update({ cloud: { ...(settingsStore.settings as Settings).cloud, [member]: on } });

  return (
    <>
      <PageHeader title="Online mode" subtitle="Optional. Murmel works fully offline. You can also connect your own online service." />
      <Card variant="soft" title="You stay in control">
        <p>
          There is no Murmel account or server. If you connect a service, it is yours: your key, your provider, your bill. Every request is listed on
          the Privacy page so you can see exactly what was sent. If the service is unreachable, dictation continues on this computer.
        </p>
      </Card>
      <Card variant="list">
        <Row
          label="Where speech is recognised"
          hint={
            hybrid ? `Audio is sent to ${host} while it is reachable, otherwise it stays on this computer.` : "On this computer only. Nothing is ever uploaded."
          }
        >
          <Segmented
            label="Where speech is recognised"
            value={settings.processing}
            options={[
              { value: "local", label: "This computer only" },
              { value: "hybrid", label: "Online when available" },
            ]}
            onChange={choose}
          />
        </Row>
      </Card>
      {confirming && !hybrid && (
        <Notice class="confirm-online">
          <div class="notice-body">
            <strong>{`Send audio to ${host}?`}</strong>
            <p>
              {`Each time you dictate, the recording of that phrase is uploaded to ${host} to be turned into text. Nothing else is sent: no screen contents, no app names, no clipboard. You can switch back at any time.`}
            </p>
            {!hasKey && <p>Save an API key below first.</p>}
            <div class="actions">
              <Button
                disabled={!hasKey}
                onClick={() => {
                  setConfirming(false);
                  void settingsStore.update({ processing: "hybrid" });
                }}
              >
                Yes, send my audio
              </Button>
              <Button variant="ghost" onClick={() => setConfirming(false)}>
                Cancel
              </Button>
            </div>
          </div>
        </Notice>
      )}
      {message !== null && <Notice error={message.error}>{message.text}</Notice>}
      <Card title="Your service">
        <p>Any service that speaks the OpenAI API works: OpenAI, Groq, or one you host yourself.</p>
        <div class="actions">
          {PRESETS.map((p) => (
            <Button key={p.name} variant="secondary" onClick={() => change({ base_url: p.base_url, asr_model: p.asr_model, llm_model: p.llm_model })}>
              {p.name}
            </Button>
          ))}
        </div>
        <label class="labelled">
          <span>Address</span>
          <TextField label="Service address" placeholder={PRESETS[0].base_url} value={shown.base_url} onInput={(v) => change({ base_url: v })} />
        </label>
        <label class="labelled">
          <span>Speech model</span>
          <TextField label="Speech model name" value={shown.asr_model} onInput={(v) => change({ asr_model: v })} />
        </label>
        <label class="labelled">
          <span>Writing model</span>
          <TextField label="Writing model name" value={shown.llm_model} onInput={(v) => change({ llm_model: v })} />
        </label>
        <div class="actions">
          <Button disabled={!differs || busy} onClick={() => void save()}>
            Save
          </Button>
          {differs && (
            <Button variant="ghost" onClick={() => setDraft(null)}>
              Discard
            </Button>
          )}
        </div>
      </Card>
      <Card title="API key">
        <p>
          {hasKey
            ? "A key is saved in your computer's secure credential store. It is never written to Murmel's files."
            : "Paste the key from your provider. It is kept in your computer's secure credential store."}
        </p>
        <div class="search-line">
          <TextField
            label="API key"
            type="password"
            placeholder={hasKey ? "Replace the saved key" : "Paste your key"}
            value={key}
            onInput={setKey}
            onEnter={() => {
              if (key.trim() !== "" && !busy) void saveKey();
            }}
          />
          <Button disabled={key.trim() === "" || busy} onClick={() => void saveKey()}>
            Save key
          </Button>
        </div>
        <div class="actions">
          <Button variant="secondary" disabled={!hasKey || busy || differs} onClick={() => void test()}>
            Test connection
          </Button>
          {hasKey && (
            <Button variant="ghost" disabled={busy} onClick={() => void removeKey()}>
              Remove key
            </Button>
          )}
        </div>
      </Card>
      <Card variant="list">
        <Row label="Send dictionary words as spelling hints" hint="Helps the service spell your names. Sends your dictionary words with each speech request.">
          <Switch label="Send dictionary words as spelling hints" checked={cloud.send_dictionary_hints} onChange={(on) => switchSave("send_dictionary_hints", on)} />
        </Row>
        <Row label="Let the service write meeting summaries" hint="Sends the text of a meeting to the service when you press Summarise. Off by default.">
          <Switch label="Let the service write meeting summaries" checked={cloud.summaries} onChange={(on) => switchSave("summaries", on)} />
        </Row>
      </Card>
      <Card title="What is sent, exactly">
        <ul class="bullets">
          <li>Speech: the recording of the phrase you just spoke, as a short audio file.</li>
          <li>Optional: your dictionary words, and the language you chose.</li>
          <li>Summaries (only if you allow it above): the text of that meeting.</li>
          <li>Never: your screen, the names of your apps, what is in the text box, your clipboard, or anything from your notes or history.</li>
        </ul>
      </Card>
    </>
  );
}

export const RECEIPTS_SHOWN = 50;

function useAppInfo(): AppInfo | null {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const alive = useAlive();
  useEffect(() => {
    api.appInfo().then(
      (i) => alive.current && setInfo(i && typeof i === "object" ? i : null),
      () => {},
    );
  }, []);
  return info;
}

export function receiptWhat(r: Receipt): string {
  const details = Array.isArray(r.details) ? (r.details as unknown[]).map(String).join(", ") : String(r.details ?? "");
  return r.ok === false ? `${details} (failed)` : details;
}

export function PrivacyPage() {
  const settings = settingsStore.settings as Settings;
  const info = useAppInfo();
  const [receipts, setReceipts] = useState<Receipt[]>([]);
  const [receiptError, setReceiptError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [erase, setErase] = useState<Message>(null);
  const alive = useAlive();
  const hybrid = settings.processing === "hybrid";

  const fetchReceipts = () =>
    api.listReceipts().then(
      (r) => alive.current && setReceipts(Array.isArray(r) ? r : []),
      () => alive.current && setReceipts([]),
    );
  useEffect(() => void fetchReceipts(), []);

  const clear = async () => {
    try {
      await api.clearReceipts();
      if (!alive.current) return;
      setReceipts([]);
      setReceiptError(null);
    } catch (failure) {
      if (alive.current) setReceiptError(errorText(failure));
    }
  };
  const wipe = async () => {
    try {
      const fresh = await api.wipeAllData();
      if (!alive.current) return;
      settingsStore.replace(fresh);
      setErase({ text: "Your settings, words, snippets, history, notes, meetings, receipts and API key were erased.", error: false });
    } catch (failure) {
      if (alive.current) setErase({ text: errorText(failure), error: true });
    } finally {
      // The receipts may be gone even when a later part failed: show the list as it is now.
      if (alive.current) {
        setConfirming(false);
        void fetchReceipts();
      }
    }
  };
  const web = (page: "privacy" | "terms") => void api.openWeb(page).catch(() => {});

  return (
    <>
      <PageHeader title="Privacy" subtitle="What happens to your voice and your words." />
      <Card variant="soft" title="Everything stays on this computer">
        <p>
          Your voice is turned into text by a model running on your own device. Audio is never saved, and nothing is sent to a server. There are no
          accounts and no usage tracking.
        </p>
        <p class="small">
          Murmel is developed by <CompanyLink />, which runs no server for this app and receives none of your data.
        </p>
      </Card>
      <div class="actions">
        <Button variant="secondary" onClick={() => web("privacy")}>
          Read the privacy policy
        </Button>
        <Button variant="ghost" onClick={() => web("terms")}>
          Terms of service
        </Button>
      </div>
      <Card variant="list">
        <Row label="Speech recognition" hint={hybrid ? "Online when available, else on this computer" : "Runs locally"}>
          {hybrid ? <Badge>Your online service</Badge> : <Badge ready>On device</Badge>}
        </Row>
        <Row label="Text clean-up" hint="Runs locally">
          <Badge ready>On device</Badge>
        </Row>
        <Row label="Internet" hint={hybrid ? "Model downloads, and the online service you connected" : "Used only when you download a model"}>
          <Badge>{hybrid ? "Your service" : "Models only"}</Badge>
        </Row>
        <Row label="Audio recordings" hint="Held in memory while you speak, then discarded">
          <Badge>Never saved</Badge>
        </Row>
      </Card>
      <Card title="Privacy receipts">
        {receiptError !== null && <Notice error>{receiptError}</Notice>}
        {receipts.length === 0 ? (
          <p>Nothing has left this computer. If you connect an online service, every request is listed here with what was sent.</p>
        ) : (
          <>
            <p>{`${receipts.length} request(s) to an online service you connected. A receipt says what kind of data was sent and where, never the data itself.`}</p>
            <table class="table">
              <thead>
                <tr>
                  <th scope="col">When</th>
                  <th scope="col">What was sent</th>
                  <th scope="col">To</th>
                  <th scope="col">Size</th>
                </tr>
              </thead>
              <tbody>
                {receipts.slice(0, RECEIPTS_SHOWN).map((r) => (
                  <tr key={r.id}>
                    <td class="small nowrap">{formatDate(r.created_at)}</td>
                    <td class="wrap">{receiptWhat(r)}</td>
                    <td class="wrap">{String(r.destination ?? "")}</td>
                    <td class="nowrap">{formatSize(r.bytes)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
            <div>
              <Button variant="ghost" onClick={() => void clear()}>
                Clear receipts
              </Button>
            </div>
          </>
        )}
      </Card>
      {info !== null && (
        <Card title="Where your data lives">
          <p class="small data-dir">{String(info.data_dir ?? "")}</p>
          <p class="hint">Speech models are in the models folder inside it. Delete the folder to remove everything.</p>
        </Card>
      )}
      <Card title="Erase my data">
        <p>
          Removes your settings, dictionary, snippets, history, notes, meetings, privacy receipts and the saved API key. Downloaded speech models stay.
        </p>
        {erase !== null && <Notice error={erase.error}>{erase.text}</Notice>}
        <div>
          <Confirm
            open={confirming}
            label="Erase my data"
            openerVariant="danger"
            yes="Yes, erase everything"
            safe="Keep my data"
            onOpen={() => setConfirming(true)}
            onYes={() => void wipe()}
            onSafe={() => setConfirming(false)}
          />
        </div>
      </Card>
    </>
  );
}

export function AboutPage() {
  const info = useAppInfo();
  const web = (page: "home" | "privacy" | "terms" | "feedback") => void api.openWeb(page).catch(() => {});
  return (
    <>
      <PageHeader title="About" />
      <Card class="about-card">
        <Logo width={220} />
        <p>Hold a shortcut, say what you mean, let go. Murmel writes clean text wherever your cursor is.</p>
        <p class="small muted">{`Version ${info?.version ? String(info.version) : "…"}`}</p>
      </Card>
      <Card title="Online">
        <p>The website has the latest download, the privacy policy, the terms of service and a form for your feedback and ideas.</p>
        <div class="actions">
          <Button variant="secondary" onClick={() => web("home")}>
            Website
          </Button>
          <Button variant="secondary" onClick={() => web("privacy")}>
            Privacy policy
          </Button>
          <Button variant="secondary" onClick={() => web("terms")}>
            Terms of service
          </Button>
          <Button variant="secondary" onClick={() => web("feedback")}>
            Send feedback
          </Button>
        </div>
      </Card>
      <Card>
        <h2>
          Made by <CompanyLink />
        </h2>
        <p>
          Murmel is developed and maintained by <CompanyLink />. We do not run a server for it, so there is no account to create and nothing for us to
          collect.
        </p>
      </Card>
    </>
  );
}
