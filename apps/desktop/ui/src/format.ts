// Display formats shared by every page. Each takes an optional locale (and time
// zone) so that tests can pin them; the pages use the user's own.

const KIB = 1024;
const MIB = 1024 * 1024;

function finite(n: unknown): n is number {
  return typeof n === "number" && Number.isFinite(n);
}

export function formatSize(bytes: unknown): string {
  if (!finite(bytes)) return "";
  if (bytes < MIB) return `${Math.max(1, Math.round(bytes / KIB))} KB`;
  if (bytes < 100 * MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${Math.round(bytes / MIB)} MB`;
}

export interface LocaleOptions {
  locale?: string | string[];
  timeZone?: string;
}

export function formatDate(unixSeconds: unknown, opts: LocaleOptions = {}): string {
  if (!finite(unixSeconds)) return "";
  return new Intl.DateTimeFormat(opts.locale, { dateStyle: "medium", timeStyle: "short", timeZone: opts.timeZone }).format(
    new Date(unixSeconds * 1000),
  );
}

export function formatDuration(ms: unknown): string {
  if (!finite(ms)) return "";
  const s = Math.floor(Math.max(0, ms) / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  const r = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${r}` : `${m}:${r}`;
}

export function defaultMeetingTitle(now: Date = new Date(), opts: LocaleOptions = {}): string {
  const when = new Intl.DateTimeFormat(opts.locale, {
    day: "numeric",
    month: "short",
    hour: "2-digit",
    minute: "2-digit",
    timeZone: opts.timeZone,
  }).format(now);
  return `Meeting, ${when}`;
}
