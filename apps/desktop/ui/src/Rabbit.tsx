// The mascot: a rabbit head on a 40 x 40 grid, hidden from assistive technology.
// Its motion per pose lives in styles.css under .rabbit (drawn at the pace of pace.ts).

export type Pose = "listening" | "working" | "done" | "copied" | "oops";

const MIST = "var(--mu-mist)";
const INK = "var(--mu-ink)";
const EMBER = "var(--mu-ember)";
const line = { fill: "none", stroke: INK, "stroke-width": 1.8, "stroke-linecap": "round", "stroke-linejoin": "round" } as const;

function Eyes({ pose }: { pose: Pose }) {
  if (pose === "working") return <path class="eyes" d="M13.6 25.4h4M22.4 25.4h4" {...line} />;
  if (pose === "oops") {
    return <path class="eyes" d="M14 23.6l3.2 3.2M17.2 23.6L14 26.8M22.8 23.6l3.2 3.2M26 23.6l-3.2 3.2" {...line} />;
  }
  return (
    <g class="eyes" fill={INK}>
      <circle cx="15.6" cy="25" r="1.9" />
      <circle cx="24.4" cy="25" r="1.9" />
    </g>
  );
}

export function Rabbit({ pose }: { pose: Pose }) {
  return (
    <svg class={`rabbit ${pose}`} viewBox="0 0 40 40" width="30" height="30" aria-hidden="true" focusable="false">
      <g class="rabbit-body">
        <rect class="ear ear-l" x="10" y="1.5" width="6.4" height="17" rx="3.2" fill={MIST} />
        <rect class="ear ear-r" x="23.6" y="1.5" width="6.4" height="17" rx="3.2" fill={MIST} />
        <circle class="head" cx="20" cy="26" r="12" fill={MIST} />
        <Eyes pose={pose} />
        <circle class="nose" cx="20" cy="30" r="1.9" fill={EMBER} />
        {pose === "done" && <path class="mouth" d="M17.2 33.2q2.8 2.4 5.6 0" {...line} />}
        {pose === "copied" && <path class="mouth" d="M17.6 33.4h4.8" {...line} />}
      </g>
    </svg>
  );
}
