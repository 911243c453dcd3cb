// Builds the pages into one folder the shell embeds:
//   node build.mjs [--out DIR] [--tests DIR] [--no-check]
// Type-checks first, then bundles each shared module and each page as its own
// ES module under assets/, named [name]-[hash], each importing the shared ones by
// their hashed names. The same sources give the same files, byte for byte.
// --tests DIR also bundles the unit tests for node's test runner into DIR.

import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const root = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && argv[i + 1] ? resolve(argv[i + 1]) : fallback;
};
const outDir = option("--out", join(root, "dist"));
const testsDir = option("--tests", null);
const assetsDir = join(outDir, "assets");

// Shared modules in dependency order: each may import only those before it.
const shared = [
  { name: "preact", entry: "src/vendor/preact.ts", bare: ["preact", "preact/hooks", "preact/jsx-runtime", "@preact/signals"] },
  { name: "icons", entry: "src/icons.ts" },
  { name: "bridge", entry: "src/bridge.ts" },
  { name: "format", entry: "src/format.ts" },
  { name: "client", entry: "src/client.ts" },
  { name: "events", entry: "src/events.ts" },
  { name: "pace", entry: "src/pace.ts" },
  { name: "Rabbit", entry: "src/Rabbit.tsx" },
];

const pages = [
  { file: "index.html", title: "Murmel", script: "main", entry: "src/main/main.tsx", icon: true },
  { file: "overlay.html", title: "Murmel status", script: "overlay", entry: "src/overlay.tsx", small: true },
  { file: "recorder.html", title: "Murmel recording", script: "recorder", entry: "src/recorder.tsx", small: true },
  { file: "prompt.html", title: "Murmel meeting", script: "prompt", entry: "src/prompt.tsx", small: true },
];

const common = {
  bundle: true,
  format: "esm",
  target: ["es2022", "chrome110", "safari16"],
  minify: true,
  legalComments: "none",
  charset: "utf8",
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".svg": "file", ".woff2": "file" },
  assetNames: "[name]-[hash]",
  entryNames: "[name]-[hash]",
  publicPath: "/assets",
  outdir: assetsDir,
  metafile: true,
  logLevel: "warning",
  absWorkingDir: root,
};

function typeCheck() {
  const tsc = join(root, "node_modules", "typescript", "bin", "tsc");
  try {
    execFileSync(process.execPath, [tsc, "--noEmit", "-p", join(root, "tsconfig.json")], { stdio: "inherit" });
  } catch {
    console.error("ui: the type check failed");
    process.exit(1);
  }
}

const sourceCandidates = (p) => [p, `${p}.ts`, `${p}.tsx`, join(p, "index.ts")];

// Resolves imports of already built shared modules to their hashed files.
function sharedImports(built, self) {
  return {
    name: "shared-imports",
    setup(build) {
      build.onResolve({ filter: /.*/ }, (args) => {
        if (args.kind === "entry-point") return undefined;
        for (const mod of built) {
          if (mod.name === self) continue;
          if (mod.bare?.includes(args.path)) return { path: `./${mod.file}`, external: true };
          if (args.path.startsWith(".")) {
            const target = resolve(args.resolveDir, args.path);
            if (sourceCandidates(target).includes(mod.source)) return { path: `./${mod.file}`, external: true };
          }
        }
        return undefined;
      });
    },
  };
}

function outputFor(metafile, entry) {
  for (const [file, out] of Object.entries(metafile.outputs)) {
    if (out.entryPoint === entry) return { file: basename(file), imports: out.imports.filter((i) => i.external).map((i) => basename(i.path)) };
  }
  throw new Error(`no output for ${entry}`);
}

async function bundle(name, entry, built) {
  const result = await esbuild.build({
    ...common,
    entryPoints: { [name]: entry },
    plugins: [sharedImports(built, name)],
  });
  return outputFor(result.metafile, entry);
}

function html(page, script, preload, stylesheet) {
  const lines = [
    "<!doctype html>",
    '<html lang="en">',
    "<head>",
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<title>${page.title}</title>`,
  ];
  if (page.icon) lines.push('<link rel="icon" href="/favicon.svg" type="image/svg+xml">');
  lines.push(`<link rel="stylesheet" href="/assets/${stylesheet}">`);
  for (const file of preload) lines.push(`<link rel="modulepreload" href="/assets/${file}">`);
  lines.push(`<script type="module" src="/assets/${script}"></script>`, "</head>");
  lines.push(page.small ? '<body class="overlay-body">' : "<body>", '<div id="app"></div>', "</body>", "</html>", "");
  return lines.join("\n");
}

async function buildPages() {
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(assetsDir, { recursive: true });

  const built = [];
  for (const mod of shared) {
    const out = await bundle(mod.name, mod.entry, built);
    built.push({ ...mod, source: join(root, mod.entry), file: out.file, imports: out.imports });
  }
  const byFile = new Map(built.map((m) => [m.file, m]));
  const closure = (imports) => {
    const seen = new Set();
    const visit = (file) => {
      if (seen.has(file)) return;
      seen.add(file);
      for (const next of byFile.get(file)?.imports ?? []) visit(next);
    };
    imports.forEach(visit);
    return [...seen].sort();
  };

  // The style sheet and the pages depend only on the shared modules, so they build side by side.
  const [css, ...scripts] = await Promise.all([
    esbuild.build({ ...common, entryPoints: { styles: "src/styles.css" } }),
    ...pages.map((page) => bundle(page.script, page.entry, built)),
  ]);
  const stylesheet = outputFor(css.metafile, "src/styles.css").file;
  pages.forEach((page, i) => {
    writeFileSync(join(outDir, page.file), html(page, scripts[i].file, closure(scripts[i].imports), stylesheet));
  });
  copyFileSync(join(root, "src/art/favicon.svg"), join(outDir, "favicon.svg"));
}

async function buildTests() {
  const dir = join(root, "tests", "unit");
  const entries = readdirSync(dir)
    .filter((f) => /\.test\.tsx?$/.test(f))
    .sort();
  rmSync(testsDir, { recursive: true, force: true });
  await esbuild.build({
    ...common,
    minify: false,
    publicPath: undefined,
    platform: "node",
    target: "node20",
    entryPoints: entries.map((f) => join(dir, f)),
    entryNames: "[name]",
    outExtension: { ".js": ".mjs" },
    outdir: testsDir,
    metafile: false,
    external: ["node:*"],
  });
}

const started = performance.now();
if (!argv.includes("--no-check")) typeCheck();
await buildPages();
if (testsDir) await buildTests();
const ms = Math.round(performance.now() - started);
console.log(`ui: built ${relative(process.cwd(), outDir) || "."} in ${ms} ms`);
