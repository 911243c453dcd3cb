// Building blocks shared by every page of the main window.

import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { api } from "../client";
import logoDark from "../art/logo-dark.svg";
import logoLight from "../art/logo-light.svg";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "danger";

export function Button(props: {
  variant?: ButtonVariant;
  onClick?: () => void;
  disabled?: boolean;
  children: ComponentChildren;
  class?: string;
  label?: string;
  title?: string;
  wide?: boolean;
}) {
  const variant = props.variant ?? "primary";
  const classes = ["btn", variant, props.wide ? "wide" : "", props.class ?? ""].filter(Boolean).join(" ");
  return (
    <button
      type="button"
      class={classes}
      disabled={props.disabled}
      aria-label={props.label}
      title={props.title}
      onClick={props.disabled ? undefined : props.onClick}
    >
      {props.children}
    </button>
  );
}

export function Switch(props: { label: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <input
      type="checkbox"
      role="switch"
      class="switch"
      aria-label={props.label}
      checked={props.checked}
      disabled={props.disabled}
      onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
    />
  );
}

export interface Option {
  value: string;
  label: string;
}

// A value that is not among the options is shown as one more option, so the
// select never claims a choice that is not in force.
export function withCurrent(options: Option[], value: string): Option[] {
  return options.some((o) => o.value === value) ? options : [...options, { value, label: value }];
}

export function Select(props: { label: string; value: string; options: Option[]; onChange: (value: string) => void; disabled?: boolean }) {
  const options = withCurrent(props.options, props.value);
  return (
    <select
      class="field select"
      aria-label={props.label}
      value={props.value}
      disabled={props.disabled}
      onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

// A choice of recording device, led by the entry `none` names; that entry
// stands for no stored device and comes back as null.
export function DeviceSelect(props: {
  label: string;
  value: string | null | undefined;
  none: string;
  devices: { id: unknown; name: unknown }[];
  onChange: (id: string | null) => void;
}) {
  return (
    <Select
      label={props.label}
      value={props.value ?? ""}
      options={[{ value: "", label: props.none }, ...props.devices.map((d) => ({ value: String(d?.id ?? ""), label: String(d?.name ?? "") }))]}
      onChange={(v) => props.onChange(v === "" ? null : v)}
    />
  );
}

// A radio group of pill buttons; the arrow keys move the choice.
export function Segmented<T extends string>(props: { label: string; value: T; options: { value: T; label: string }[]; onChange: (value: T) => void }) {
  const group = useRef<HTMLDivElement>(null);
  const index = props.options.findIndex((o) => o.value === props.value);
  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (step === 0 || props.options.length === 0) return;
    e.preventDefault();
    const next = (Math.max(index, 0) + step + props.options.length) % props.options.length;
    props.onChange(props.options[next].value);
    const buttons = group.current?.querySelectorAll<HTMLButtonElement>("[role=radio]");
    buttons?.[next]?.focus();
  };
  return (
    <div class="segmented" role="radiogroup" aria-label={props.label} ref={group} onKeyDown={onKeyDown}>
      {props.options.map((o, i) => {
        const chosen = o.value === props.value;
        return (
          <button
            key={o.value}
            type="button"
            role="radio"
            class={chosen ? "segment chosen" : "segment"}
            aria-checked={chosen}
            tabIndex={chosen || (index < 0 && i === 0) ? 0 : -1}
            onClick={() => props.onChange(o.value)}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}

export function TextField(props: {
  label: string;
  value: string;
  placeholder?: string;
  type?: "text" | "password";
  onInput: (value: string) => void;
  onEnter?: () => void;
  onBlur?: () => void;
  disabled?: boolean;
  inputRef?: { current: HTMLInputElement | null };
}) {
  return (
    <input
      ref={props.inputRef}
      class="field"
      type={(props.type ?? "text") as "text"}
      aria-label={props.label}
      placeholder={props.placeholder}
      value={props.value}
      disabled={props.disabled}
      autoComplete="off"
      spellcheck={false}
      onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      onBlur={props.onBlur}
      onKeyDown={(e) => {
        if (e.key === "Enter" && props.onEnter) {
          e.preventDefault();
          props.onEnter();
        }
      }}
    />
  );
}

// The Windows key of a stored combination is the Super key on this desktop;
// every key name a page shows goes through here, the stored text stays.
export function keyLabel(key: string): string {
  return key === "Win" ? "Super" : key;
}

export function comboLabel(combo: string): string {
  return combo.split("+").map(keyLabel).join("+");
}

export function KeyCaps(props: { combo: string | null | undefined }) {
  const keys = (props.combo ?? "").split("+").filter((k) => k !== "");
  return (
    <span class="keycaps">
      {keys.map((k, i) => (
        <kbd key={i} class="keycap">
          {keyLabel(k)}
        </kbd>
      ))}
    </span>
  );
}

export function Badge(props: { ready?: boolean; children: ComponentChildren }) {
  return <span class={props.ready ? "badge ready" : "badge"}>{props.children}</span>;
}

export function ProgressBar(props: { value: number; label: string }) {
  const v = Number.isFinite(props.value) ? props.value : 0;
  const percent = Math.min(100, Math.max(0, Math.round(v * 100)));
  return (
    <div class="progress" role="progressbar" aria-label={props.label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div class="progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

export function CompanyLink() {
  return (
    <button type="button" class="link" onClick={() => void api.openWeb("company").catch(() => {})}>
      Brennholt Ltd
    </button>
  );
}

// Both variants are in the page; the style sheet shows the one for the theme.
export function Logo(props: { width: number }) {
  return (
    <span class="logo" style={{ width: `${props.width}px` }}>
      <img class="logo-light" src={logoLight} alt="Murmel" width={props.width} />
      <img class="logo-dark" src={logoDark} alt="Murmel" width={props.width} />
    </span>
  );
}

export function PageHeader(props: { title: string; subtitle?: ComponentChildren }) {
  return (
    <header class="page-header block">
      <h1>{props.title}</h1>
      {props.subtitle !== undefined && <p class="subtitle">{props.subtitle}</p>}
    </header>
  );
}

export function Card(props: { title?: string; variant?: "soft" | "list"; children: ComponentChildren; label?: string; class?: string }) {
  const classes = ["card", "block", props.variant ?? "", props.class ?? ""].filter(Boolean).join(" ");
  return (
    <section class={classes} aria-label={props.label}>
      {props.title && <h2>{props.title}</h2>}
      {props.children}
    </section>
  );
}

export function Row(props: { label: string; hint?: ComponentChildren; children?: ComponentChildren }) {
  return (
    <div class="row">
      <div class="row-text">
        <div class="row-label">{props.label}</div>
        {props.hint !== undefined && <div class="hint">{props.hint}</div>}
      </div>
      <div class="row-control">{props.children}</div>
    </div>
  );
}

export function Notice(props: { error?: boolean; children: ComponentChildren; class?: string }) {
  const classes = ["notice", props.error ? "error" : "info", props.class ?? ""].filter(Boolean).join(" ");
  return (
    <div class={classes} role={props.error ? "alert" : "status"}>
      {props.children}
    </div>
  );
}

export type Children = ComponentChildren;
