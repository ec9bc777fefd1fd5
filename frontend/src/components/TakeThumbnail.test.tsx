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
    expect(FakeObserver.all).toHaveLength(1); // no new observer once in view

    fireEvent(video, new Event("loadedmetadata"));
    expect(video.currentTime).toBeCloseTo(0.05);
    fireEvent.mouseEnter(box);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalled();
    fireEvent.mouseLeave(box);
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled();
    fireEvent.click(box);
    expect(onOpen).toHaveBeenCalledTimes(1);
  });

  it("once the still has landed, moves the video a millisecond on and back so the frame is drawn", () => {
    vi.useFakeTimers();
    try {
      const { container, unmount } = render(<TakeThumbnail compPath={PATH} onOpen={() => {}} />);
      act(() => FakeObserver.all[0].fire(true));
      const video = container.querySelector("video") as HTMLVideoElement;
      let paused = true;
      Object.defineProperty(video, "paused", { get: () => paused });

      fireEvent(video, new Event("loadedmetadata"));
      expect(video.currentTime).toBeCloseTo(0.05);
      act(() => vi.advanceTimersByTime(5000));
      expect(video.currentTime).toBeCloseTo(0.05); // nothing before the still has landed

      fireEvent(video, new Event("seeked"));
      act(() => vi.advanceTimersByTime(100));
      expect(video.currentTime).toBeCloseTo(0.051, 4);
      fireEvent(video, new Event("seeked")); // the redraw's own seeks start no further rounds
      act(() => vi.advanceTimersByTime(900));
      expect(video.currentTime).toBeCloseTo(0.05, 4);
      act(() => vi.advanceTimersByTime(5000));
      expect(video.currentTime).toBeCloseTo(0.05, 4);

      // A new load redraws again, but never moves a video the pointer is playing.
      fireEvent(video, new Event("loadedmetadata"));
      fireEvent(video, new Event("seeked"));
      paused = false;
      video.currentTime = 0.4;
      act(() => vi.advanceTimersByTime(5000));
      expect(video.currentTime).toBeCloseTo(0.4);

      // Unmounted before its timers run: they are cleared.
      paused = true;
      fireEvent(video, new Event("loadedmetadata"));
      fireEvent(video, new Event("seeked"));
      unmount();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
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
