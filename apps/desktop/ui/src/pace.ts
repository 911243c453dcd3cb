// The small windows draw their motion at FRAMES_PER_SECOND rather than at the
// display's rate. Without a GPU the web view paints every frame in software,
// and each frame costs about 3 ms of processor time between the web process
// and the program however little moves: at 60 frames a second the recorder
// badge's pulsing dot and ears took a sixth of a processor for the whole of a
// meeting, and the overlay's working mascot as much beside the recognition of
// the last phrase. At 15 frames a second the small windows take less than
// half of that, the level meter included.
//
// The motions stay the style sheet's keyframes and transitions, with their
// timing, delays and easing: each animation the page starts is paused at
// once, and a timer of the page's own moves it on to where it should be,
// frame by frame. A paused animation asks the web view for no frames of its
// own. The timer runs only while something moves.

export const FRAMES_PER_SECOND = 15;
const FRAME_MS = 1000 / FRAMES_PER_SECOND;

// Each paced animation with the time (performance.now) its own time counts from.
const paced = new Map<Animation, number>();
// Work waiting for the next frame (atNextFrame).
const waiting: Array<() => void> = [];
let timer: ReturnType<typeof setInterval> | undefined;

// Starts the timer unless it runs.
function keepTime(): void {
  if (timer === undefined) timer = setInterval(step, FRAME_MS);
}

function canPace(): boolean {
  return typeof document !== "undefined" && typeof document.getAnimations === "function";
}

function adopt(now: number): void {
  for (const animation of document.getAnimations()) {
    if (paced.has(animation) || animation.playState === "finished") continue;
    // One frame or less (every motion, when the system asks for reduced motion) runs by itself.
    if (Number(animation.effect?.getComputedTiming().endTime ?? 0) <= FRAME_MS) continue;
    paced.set(animation, now - Number(animation.currentTime ?? 0));
    animation.pause();
  }
}

function step(): void {
  for (const work of waiting.splice(0)) work();
  const now = performance.now();
  adopt(now);
  for (const [animation, origin] of paced) {
    // Cancelled: its element went, or the style sheet gave the element another animation.
    if (animation.playState === "idle" || !animation.effect) {
      paced.delete(animation);
      continue;
    }
    const end = Number(animation.effect.getComputedTiming().endTime ?? Infinity);
    const time = now - origin;
    if (time >= end) {
      paced.delete(animation);
      animation.finish();
    } else {
      animation.currentTime = time;
    }
  }
  if (paced.size === 0 && waiting.length === 0 && timer !== undefined) {
    clearInterval(timer);
    timer = undefined;
  }
}

// Takes over the animations and transitions started since the last call.
// The pages call it after every render, before the web view paints, so a new
// motion never gets a frame of its own between two of the timer's.
export function paceAnimations(): void {
  if (!canPace()) return;
  adopt(performance.now());
  if (paced.size > 0) keepTime();
}

// Runs `work` as the next frame begins, so that what it changes is drawn with
// that frame's moves rather than in a frame of its own (the level meter's
// 20 changes a second cost as much as all else the overlay draws).
export function atNextFrame(work: () => void): void {
  if (!canPace()) {
    work();
    return;
  }
  waiting.push(work);
  keepTime();
}
