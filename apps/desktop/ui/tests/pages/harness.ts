// Page-test harness: serves the built pages under the program's content-security
// policy, installs a fake native bridge of the shell's shape before the page's
// scripts, and fails a test on any page error or policy violation.
//
//   test("…", async ({ mu }) => {
//     const page = await mu.open("index.html", { replies: { get_settings: { value: doc } } });
//     await mu.emit("core-event", { type: "state", state: "recording" });
//     expect(await mu.calls("save_settings")).toHaveLength(1);
//   });

import { test as base, expect, type Page } from "@playwright/test";
import { createReadStream, existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, "..", "..");

export const DIST = resolve(process.env.MU_UI_DIST ?? join(uiRoot, "dist"));
export const SHOTS = resolve(process.env.MU_UI_SHOTS ?? join(uiRoot, "test-output", "screenshots"));
export const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self'";

export function fixture(name: string): any {
  return JSON.parse(readFileSync(join(here, "fixtures", `${name}.json`), "utf8"));
}

// A reply of the fake bridge: a value, a native error text, a reply held until
// the test releases it, or a sequence whose last entry repeats.
// `echo` answers with the call's own argument of that name.
export type Reply = { value: unknown } | { error: string } | { hold: true } | { echo: string } | { sequence: Reply[] };
export type Replies = Record<string, Reply>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export function defaultReplies(): Replies {
  return {
    get_settings: { value: fixture("settings") },
    list_models: { value: fixture("models") },
    list_input_devices: { value: fixture("devices") },
    permission_status: { value: { hotkey_ready: true, hotkey_error: null } },
    retry_hotkey: { value: { hotkey_ready: true, hotkey_error: null } },
    save_settings: { echo: "settings" },
  };
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

// Serves DIST like the shell: the query is ignored, an unknown path falls back
// to path + ".html", then path + "/index.html", then index.html.
function serve(): Promise<Server> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`no page build in ${DIST}: run node build.mjs first`);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const clean = normalize(path).replace(/^(\.\.[/\\])+/, "");
    const candidates = [clean, `${clean}.html`, join(clean, "index.html"), "/index.html"];
    const file = candidates.map((c) => join(DIST, c)).find((f) => f.startsWith(DIST) && existsSync(f) && statSync(f).isFile());
    res.setHeader("Content-Security-Policy", POLICY);
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Cache-Control", "no-store");
    if (!file) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader("Content-Type", TYPES[extname(file)] ?? "application/octet-stream");
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

// Runs in the page before its scripts: the fake "mu" and "muWindow" handlers.
function installBridge(config: { replies: Replies; storage: Record<string, string> }) {
  type Held = { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const state = {
    calls: [] as { cmd: string; args: unknown }[],
    windowOps: [] as string[],
    replies: config.replies,
    held: [] as Held[],
    violations: [] as string[],
  };
  (window as any).__mu = state;
  document.addEventListener("securitypolicyviolation", (e) => {
    state.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  try {
    for (const [k, v] of Object.entries(config.storage)) localStorage.setItem(k, v);
  } catch {
    /* storage unavailable */
  }
  const settle = (reply: any, args: any): Promise<unknown> => {
    if (reply === undefined) return Promise.resolve(null);
    if (reply.sequence) return settle(reply.sequence.length > 1 ? reply.sequence.shift() : reply.sequence[0], args);
    if (reply.echo) return Promise.resolve(JSON.parse(JSON.stringify(args?.[reply.echo] ?? null)));
    if (reply.hold) return new Promise((resolve, reject) => state.held.push({ cmd: "", resolve, reject }));
    if ("error" in reply) return Promise.reject(new Error(reply.error));
    return Promise.resolve(JSON.parse(JSON.stringify(reply.value ?? null)));
  };
  (window as any).webkit = {
    messageHandlers: {
      mu: {
        postMessage(message: { cmd: string; args: unknown }) {
          state.calls.push(JSON.parse(JSON.stringify(message)));
          const before = state.held.length;
          const answer = settle(state.replies[message.cmd], message.args);
          if (state.held.length > before) state.held[state.held.length - 1].cmd = message.cmd;
          return answer;
        },
      },
      muWindow: {
        postMessage(message: { op: string }) {
          state.windowOps.push(message.op);
        },
      },
    },
  };
}

export interface OpenOptions {
  replies?: Replies;
  storage?: Record<string, string>;
  colorScheme?: "light" | "dark";
  reducedMotion?: boolean;
  // Installs page.clock before the page loads and pauses it at this time.
  pauseAt?: number | string | Date;
  query?: string;
  viewport?: { width: number; height: number };
}

// The windows' own sizes in logical pixels.
export const WINDOW_SIZES: Record<string, { width: number; height: number }> = {
  "index.html": { width: 1120, height: 780 },
  "overlay.html": { width: 280, height: 64 },
  "recorder.html": { width: 250, height: 56 },
  "prompt.html": { width: 480, height: 64 },
};

export class Mu {
  errors: string[] = [];

  constructor(
    readonly page: Page,
    private readonly origin: string,
  ) {
    page.on("pageerror", (e) => this.errors.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error" && /Content.Security.Policy|Refused to/i.test(m.text())) this.errors.push(`policy: ${m.text()}`);
    });
  }

  async open(file: string, opts: OpenOptions = {}): Promise<Page> {
    const replies = { ...defaultReplies(), ...opts.replies };
    await this.page.setViewportSize(opts.viewport ?? WINDOW_SIZES[file] ?? WINDOW_SIZES["index.html"]);
    await this.page.emulateMedia({ colorScheme: opts.colorScheme ?? "light", reducedMotion: opts.reducedMotion === false ? "no-preference" : "reduce" });
    if (opts.pauseAt !== undefined) {
      // Paused before the page loads, so no timer of the page runs until the test moves the clock.
      const at = new Date(opts.pauseAt).getTime();
      await this.page.clock.install({ time: at - 1000 });
      await this.page.clock.pauseAt(at);
    }
    await this.page.addInitScript(installBridge, { replies, storage: opts.storage ?? {} });
    await this.page.goto(`${this.origin}/${file}${opts.query ?? ""}`);
    return this.page;
  }

  async calls(cmd?: string): Promise<Call[]> {
    const all: Call[] = await this.page.evaluate(() => (window as any).__mu.calls);
    return cmd === undefined ? all : all.filter((c) => c.cmd === cmd);
  }

  async windowOps(): Promise<string[]> {
    return this.page.evaluate(() => (window as any).__mu.windowOps);
  }

  async reply(cmd: string, reply: Reply): Promise<void> {
    await this.page.evaluate(([c, r]) => ((window as any).__mu.replies[c as string] = r), [cmd, reply] as const);
  }

  // Settles the oldest held call of `cmd`; returns false when none is held.
  async release(cmd: string, reply: { value: unknown } | { error: string }): Promise<boolean> {
    return this.page.evaluate(
      ([c, r]) => {
        const state = (window as any).__mu;
        const i = state.held.findIndex((h: any) => h.cmd === c);
        if (i < 0) return false;
        const [held] = state.held.splice(i, 1);
        if ("error" in (r as any)) held.reject(new Error((r as any).error));
        else held.resolve((r as any).value);
        return true;
      },
      [cmd, reply] as const,
    );
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.page.evaluate(
      ([name, data]) => window.dispatchEvent(new CustomEvent("mu-event", { detail: { event: name, payload: data } })),
      [event, payload] as const,
    );
  }

  async shot(name: string): Promise<void> {
    mkdirSync(SHOTS, { recursive: true });
    await this.page.screenshot({ path: join(SHOTS, `${name}.png`), animations: "disabled" });
  }

  async problems(): Promise<string[]> {
    const violations: string[] = await this.page.evaluate(() => (window as any).__mu?.violations ?? []).catch(() => []);
    return [...this.errors, ...violations.map((v) => `policy: ${v}`)];
  }
}

export const test = base.extend<{ mu: Mu }, { origin: string }>({
  origin: [
    async ({}, use) => {
      const server = await serve();
      const { port } = server.address() as AddressInfo;
      await use(`http://127.0.0.1:${port}`);
      await new Promise((ok) => server.close(ok));
    },
    { scope: "worker" },
  ],
  mu: async ({ page, origin }, use) => {
    const mu = new Mu(page, origin);
    await use(mu);
    expect(await mu.problems(), "page errors and policy violations").toEqual([]);
  },
});

export { expect };
