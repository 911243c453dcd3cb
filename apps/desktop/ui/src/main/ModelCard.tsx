// One model of the catalogue with its state, progress and actions; used by the
// onboarding and the models page.

import { formatSize } from "../format";
import type { ModelListing, Settings } from "../types";
import { Badge, Button, Notice, ProgressBar } from "./blocks";
import type { ModelsStore, SettingsStore } from "./stores";

function text(value: unknown): string {
  return value === null || value === undefined ? "" : String(value);
}

export function modelHint(model: ModelListing): string {
  const note = model.note ? `${model.note} · ` : "";
  if (model.kind === "speaker") return `${note}Tells the people in a meeting apart · ${text(model.size_mb)} MB`;
  const purpose = model.kind === "writing" ? "Summaries and edits" : model.multilingual ? "Many languages" : "English";
  return `${note}${purpose} · ${text(model.size_mb)} MB · speed ${text(model.speed)} · accuracy ${text(model.quality)}`;
}

// Only an installed model can be in use; a selected one still to download
// shows its download button and no badge.
export function modelInUse(model: ModelListing, settings: Settings | null): boolean {
  if (model.status !== "ready") return false;
  if (model.kind === "speaker") return true;
  if (model.kind === "writing") return settings !== null && model.id === settings.writing_model_id;
  return settings !== null && model.id === settings.model_id;
}

// `level` is the heading level of the model's name: one below the heading the card sits under.
export function ModelCard(props: { model: ModelListing; settings: SettingsStore; models: ModelsStore; level: 2 | 3 }) {
  const { model, settings, models } = props;
  const Name = props.level === 2 ? "h2" : "h3";
  const name = text(model.name);
  const writing = model.kind === "writing";
  const speaker = model.kind === "speaker";
  const ready = model.status === "ready";
  const inUse = modelInUse(model, settings.settings);
  const progress = models.progress[model.id];
  const error = models.errors[model.id];
  const downloading = model.downloading === true;
  const fraction = progress && progress.bytes_total > 0 ? progress.bytes_done / progress.bytes_total : 0;

  return (
    <section class="card model-card block" aria-label={name}>
      <div class="model-head">
        <div>
          <Name>{name}</Name>
          <div class="hint">{modelHint(model)}</div>
        </div>
        {inUse ? <Badge ready>In use</Badge> : ready ? <Badge>Installed</Badge> : null}
      </div>
      {downloading && (
        <div class="model-progress">
          <ProgressBar value={fraction} label={`Downloading ${name}`} />
          <div class="hint">
            {progress ? `${formatSize(progress.bytes_done)} of ${formatSize(progress.bytes_total)}` : "Starting…"}
          </div>
        </div>
      )}
      {error && <Notice error>{error}</Notice>}
      <div class="actions">
        {downloading && (
          <Button variant="ghost" onClick={() => void models.cancel(model.id)}>
            Cancel
          </Button>
        )}
        {!downloading && !ready && (
          <Button onClick={() => void models.download(model.id)}>
            {model.status === "incomplete" ? "Resume download" : `Download (${text(model.size_mb)} MB)`}
          </Button>
        )}
        {ready && !inUse && !speaker && (
          <Button
            variant="secondary"
            onClick={() => void settings.update(writing ? { writing_model_id: model.id } : { model_id: model.id })}
          >
            Use this model
          </Button>
        )}
        {ready && (!inUse || speaker) && (
          <Button variant="danger" onClick={() => void models.remove(model.id)}>
            Remove
          </Button>
        )}
      </div>
    </section>
  );
}
