import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

// The build output beside this bundle (build/<preset>/ui/dist), or MU_UI_DIST.
const dist = process.env.MU_UI_DIST ?? fileURLToPath(new URL("../dist", import.meta.url));
const assets = existsSync(join(dist, "assets")) ? readdirSync(join(dist, "assets")).sort() : [];
const read = (name: string) => readFileSync(join(dist, name), "utf8");

test("the build has the four pages, the icon and hashed assets", () => {
  for (const page of ["index.html", "overlay.html", "recorder.html", "prompt.html", "favicon.svg"]) {
    assert.ok(existsSync(join(dist, page)), `${page} in ${dist}`);
  }
  for (const file of assets) assert.match(file, /^[A-Za-z-]+-[A-Z0-9]{8}\.(js|css|woff2|svg)$/);
  assert.equal(assets.filter((f) => f.endsWith(".css")).length, 1);
  assert.equal(assets.filter((f) => f.endsWith(".woff2")).length, 9);
  const scripts = assets.filter((f) => f.endsWith(".js")).map((f) => f.replace(/-[A-Z0-9]{8}\.js$/, ""));
  assert.deepEqual(scripts, ["Rabbit", "bridge", "client", "events", "format", "icons", "main", "overlay", "pace", "preact", "prompt", "recorder"]);
});

test("pages load one module script each, nothing inline, nothing from elsewhere", () => {
  const titles: Record<string, [string, string]> = {
    "index.html": ["Murmel", "main"],
    "overlay.html": ["Murmel status", "overlay"],
    "recorder.html": ["Murmel recording", "recorder"],
    "prompt.html": ["Murmel meeting", "prompt"],
  };
  for (const [page, [title, script]] of Object.entries(titles)) {
    const html = read(page);
    assert.ok(html.includes(`<title>${title}</title>`), page);
    const tags = html.match(/<script\b[^>]*>/g) ?? [];
    assert.deepEqual(tags, [`<script type="module" src="/assets/${assets.find((f) => f.startsWith(`${script}-`))}">`], page);
    assert.doesNotMatch(html, /<script[^>]*>[^<]/, `${page}: inline script`);
    assert.doesNotMatch(html, /\bon[a-z]+=/, `${page}: inline handler`);
    for (const [, ref] of html.matchAll(/(?:href|src)="([^"]+)"/g)) {
      assert.match(ref, /^\/(assets\/|favicon\.svg$)/, `${page}: ${ref}`);
      assert.ok(existsSync(join(dist, ref)), `${page}: ${ref} exists`);
    }
  }
  for (const file of assets.filter((f) => /\.(js|css)$/.test(f))) {
    const text = read(join("assets", file));
    assert.doesNotMatch(text, /\beval\(|new Function\(/, file);
    const origins = [...text.matchAll(/\b(?:https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/gi)].map((m) => m[0]);
    // The online page's two preset service addresses are text the user may pick, not something the page loads.
    const allowed = /\/\/www\.w3\.org$|^https:\/\/api\.(openai|groq)\.com$/;
    assert.deepEqual(origins.filter((o) => !allowed.test(o)), [], `${file}: another origin`);
  }
});
