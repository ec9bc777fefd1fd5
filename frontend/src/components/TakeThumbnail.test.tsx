import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TakeThumbnail } from "./TakeThumbnail";

class FakeObserver {
  static all: FakeObserver[] = [];
  disconnected = false;
  observed: Element[] = [];
  constructor(
    public callback: IntersectionObserverCallback,
    public options: IntersectionObserverInit = {},
  ) {
    FakeObserver.all.push(this);
  }
  observe(el: Element) {
    this.observed.push(el);
  }
  disconnect() {
    this.disconnected = true;
  }
  fire(isIntersecting: boolean) {
    this.callback(
      this.observed.map((target) => ({ target, isIntersecting }) as IntersectionObserverEntry),
      this as unknown as IntersectionObserver,
    );
  }
}

const PATH = "/lib/Raw/t 1/comp ü.mp4";

beforeEach(() => {
  FakeObserver.all = [];
  vi.stubGlobal("IntersectionObserver", FakeObserver);
  window.__TARSK_IPC__ = { assetBase: "http://127.0.0.1:9/tok/", post: () => {} };
});
afterEach(() => vi.unstubAllGlobals());

describe("TakeThumbnail", () => {
  it("loads nothing until near the visible area, then shows the still and plays on hover", async () => {
    const onOpen = vi.fn();
    const { container } = render(<TakeThumbnail compPath={PATH} onOpen={onOpen} />);
    const box = container.querySelector(".thumb") as HTMLElement;
    expect(box).toHaveAttribute("title", "Hover to preview · click to open");
    expect(container.querySelector("video")).toBeNull();
    const [obs] = FakeObserver.all;
    expect(obs.options.rootMargin).toBe("150px");

    act(() => obs.fire(false));
    expect(container.querySelector("video")).toBeNull();
    act(() => obs.fire(true));
    const video = container.querySelector("video") as HTMLVideoElement;
    expect(video.preload).toBe("metadata");
    expect(video.muted && video.loop).toBe(true);
    expect(video.getAttribute("src")).toBe("http://127.0.0.1:9/tok/" + encodeURIComponent(PATH));
    expect(obs.disconnected).toBe(true);
    // No new observer with the margin once in view (the one left watches the visible area).
    expect(FakeObserver.all.filter((o) => o.options.rootMargin === "150px")).toHaveLength(1);

    fireEvent(video, new Event("loadedmetadata"));
    expect(video.currentTime).toBeCloseTo(0.05);
    fireEvent.mouseEnter(box);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalled();
    fireEvent.mouseLeave(box);
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled();
    fireEvent.click(box);
    expect(onOpen).toHaveBeenCalledTimes(1);
  });

  it("draws a landed still again each time its box moves into sight, by a millisecond's moves and back", () => {
    vi.useFakeTimers();
    try {
      const { container, unmount } = render(<TakeThumbnail compPath={PATH} onOpen={() => {}} />);
      act(() => FakeObserver.all[0].fire(true));
      const sight = FakeObserver.all[1];
      expect(sight.options.rootMargin).toBeUndefined();
      expect(sight.observed).toEqual([container.querySelector(".thumb")]);
      const video = container.querySelector("video") as HTMLVideoElement;
      let paused = true;
      Object.defineProperty(video, "paused", { get: () => paused });
      const settle = () => act(() => vi.advanceTimersByTime(10000));

      // Loaded just outside the visible area: the still lands, nothing moves.
      act(() => sight.fire(false));
      fireEvent(video, new Event("loadedmetadata"));
      fireEvent(video, new Event("seeked"));
      settle();
      expect(video.currentTime).toBeCloseTo(0.05, 4);

      // Scrolled into sight: a millisecond on, then back once the window has drawn it.
      act(() => sight.fire(true));
      act(() => vi.advanceTimersByTime(250));
      expect(video.currentTime).toBeCloseTo(0.051, 4);
      fireEvent(video, new Event("seeked")); // the redraw's own seeks start no further rounds
      act(() => vi.advanceTimersByTime(1250));
      expect(video.currentTime).toBeCloseTo(0.05, 4);
      // Two later rounds for a window that draws late, ending on the still.
      act(() => vi.advanceTimersByTime(2500));
      expect(video.currentTime).toBeCloseTo(0.051, 4);
      act(() => vi.advanceTimersByTime(5000));
      expect(video.currentTime).toBeCloseTo(0.05, 4);
      settle();
      expect(video.currentTime).toBeCloseTo(0.05, 4);

      // A new load whose still lands in sight is drawn again as well.
      fireEvent(video, new Event("loadedmetadata"));
      fireEvent(video, new Event("seeked"));
      act(() => vi.advanceTimersByTime(250));
      expect(video.currentTime).toBeCloseTo(0.051, 4);
      settle();

      // Never moves a video the pointer is playing.
      act(() => sight.fire(true));
      paused = false;
      video.currentTime = 0.4;
      settle();
      expect(video.currentTime).toBeCloseTo(0.4);

      // Unmounted before its timers run: they are cleared, and so is the observer.
      paused = true;
      act(() => sight.fire(true));
      unmount();
      expect(vi.getTimerCount()).toBe(0);
      expect(sight.disconnected).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("makes its video only once the shell's media are ready (a first start's plugin list)", () => {
    const waiting: (() => void)[] = [];
    let ready = false;
    window.__TARSK_IPC__ = {
      assetBase: "http://127.0.0.1:9/tok/",
      post: () => {},
      whenMediaReady: (then) => (ready ? then() : waiting.push(then)),
    };
    const { container } = render(<TakeThumbnail compPath={PATH} onOpen={() => {}} />);
    act(() => FakeObserver.all[0].fire(true));
    expect(container.querySelector("video")).toBeNull();
    expect(FakeObserver.all).toHaveLength(1); // no redraw watch without a video
    act(() => {
      ready = true;
      waiting.splice(0).forEach((f) => f());
    });
    expect(container.querySelector("video")?.getAttribute("src")).toBe(
      "http://127.0.0.1:9/tok/" + encodeURIComponent(PATH),
    );
  });

  it("turns into the grid icon when the video fails to load", () => {
    const { container } = render(<TakeThumbnail compPath={PATH} onOpen={() => {}} />);
    act(() => FakeObserver.all[0].fire(true));
    fireEvent.error(container.querySelector("video")!);
    expect(container.querySelector("video")).toBeNull();
    expect(container.querySelector("svg.thumb__fallback")).not.toBeNull();
  });

  it("without a comp file: a placeholder without tooltip, observer or click", () => {
    const onOpen = vi.fn();
    const { container } = render(<TakeThumbnail compPath={null} onOpen={onOpen} />);
    const box = container.querySelector(".thumb--empty") as HTMLElement;
    expect(box).not.toHaveAttribute("title");
    fireEvent.click(box);
    expect(onOpen).not.toHaveBeenCalled();
    expect(FakeObserver.all).toHaveLength(0);
  });
});
