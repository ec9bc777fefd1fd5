import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// jsdom has no media playback; the page only needs play() to answer and pause() to exist.
if (typeof window !== "undefined") {
  Object.defineProperty(window.HTMLMediaElement.prototype, "play", {
    configurable: true,
    value: vi.fn(() => Promise.resolve()),
  });
  Object.defineProperty(window.HTMLMediaElement.prototype, "pause", {
    configurable: true,
    value: vi.fn(),
  });
}

// jsdom lays nothing out. The takes table builds only the rows in sight of the page's scroll area,
// so give that area the height of a window and each row the height it has there.
const AREA_HEIGHT = 900;
const ROW_HEIGHT = 88;
if (typeof window !== "undefined") {
  const sized = (name: "clientHeight" | "offsetHeight", sizes: Record<string, number>) => {
    Object.defineProperty(window.HTMLElement.prototype, name, {
      configurable: true,
      get(this: HTMLElement) {
        for (const [cls, size] of Object.entries(sizes)) if (this.classList.contains(cls)) return size;
        return 0;
      },
    });
  };
  sized("clientHeight", { app__main: AREA_HEIGHT });
  sized("offsetHeight", { app__main: AREA_HEIGHT, table__row: ROW_HEIGHT });
}

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__TARSK_IPC__;
});

// A loaded machine answers late; give the asynchronous queries room before they fail.
configure({ asyncUtilTimeout: 5000 });
