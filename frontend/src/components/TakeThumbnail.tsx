import { useCallback, useEffect, useRef, useState } from "react";
import { convertFileSrc } from "../native";
import { useMediaReady } from "../native/media";
import { GridIcon } from "./icons";

/** The still shown before hovering: the frame at this position. */
const STILL_AT_S = 0.05;

/**
 * WebKitGTK drops the frame of a paused video from the screen when the video's box moves into
 * sight after the frame was decoded (the table scrolled to it, or the still landed while the box
 * sat in the observer's margin): the element still has its frame, fully loaded and paused at the
 * still, but the box stays blank until the video decodes a frame again. So whenever a landed
 * still moves into sight, the video is moved by a millisecond (the same frame at any frame rate)
 * and later back, once the window has drawn the new position; each real move hands the frame to
 * the screen anew. On a busy machine the window can take seconds to draw the new position, and
 * a move handed over before that is lost the same way, so two later rounds follow; an even number
 * of moves ends on the still.
 */
const REDRAW_AFTER_MS = [250, 1500, 4000, 9000];
const REDRAW_NUDGE_S = 0.001;

/**
 * The two flags of a thumbnail, held by its owner when they must outlive the element: the takes
 * table builds only the rows in sight and keeps each take's flags while its row is away.
 */
export interface ThumbFlags {
  inView: boolean;
  loadFailed: boolean;
}

interface TakeThumbnailProps {
  compPath: string | null;
  onOpen: () => void;
  flags?: ThumbFlags;
}

export function TakeThumbnail({ compPath, onOpen, flags }: TakeThumbnailProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const videoRef = useRef<HTMLVideoElement>(null);
  const [inView, setInViewState] = useState(() => flags?.inView ?? false);
  const [loadFailed, setLoadFailedState] = useState(() => flags?.loadFailed ?? false);
  const setInView = (v: boolean) => {
    if (flags) flags.inView = v;
    setInViewState(v);
  };
  const setLoadFailed = (v: boolean) => {
    if (flags) flags.loadFailed = v;
    setLoadFailedState(v);
  };
  const mediaReady = useMediaReady();
  const stillLanded = useRef(false);
  const shown = useRef(false);
  const redrawTimers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const redrawStill = useCallback(() => {
    const v = videoRef.current;
    if (!v || !stillLanded.current) return;
    redrawTimers.current.forEach(clearTimeout);
    redrawTimers.current = REDRAW_AFTER_MS.map((ms) =>
      setTimeout(() => {
        // Only while the still stands: not during a hover's playback, not for a replaced element.
        if (videoRef.current !== v || !v.paused) return;
        const atStill = Math.abs(v.currentTime - STILL_AT_S) < REDRAW_NUDGE_S / 2;
        try {
          v.currentTime = atStill ? STILL_AT_S + REDRAW_NUDGE_S : STILL_AT_S;
        } catch {
          /* not seekable */
        }
      }, ms),
    );
  }, []);
  useEffect(() => () => redrawTimers.current.forEach(clearTimeout), []);

  useEffect(() => {
    if (!compPath || inView) return;
    const box = boxRef.current;
    if (!box) return;
    if (typeof IntersectionObserver === "undefined") {
      setInView(true);
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          setInView(true);
          observer.disconnect();
        }
      },
      { rootMargin: "150px" },
    );
    observer.observe(box);
    return () => observer.disconnect();
  }, [compPath, inView]);

  // While the video exists: each time more or less of its box comes into sight (the thresholds),
  // a landed still is drawn again once the box has settled.
  const hasVideo = !!compPath && inView && mediaReady && !loadFailed;
  useEffect(() => {
    const box = boxRef.current;
    if (!hasVideo || !box) return;
    if (typeof IntersectionObserver === "undefined") {
      shown.current = true;
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        shown.current = entries[entries.length - 1].isIntersecting;
        if (shown.current) redrawStill();
      },
      { threshold: [0, 0.5, 1] },
    );
    observer.observe(box);
    return () => {
      observer.disconnect();
      shown.current = false;
    };
  }, [hasVideo, redrawStill]);

  if (!compPath) {
    return (
      <div className="thumb thumb--empty">
        <GridIcon size={15} />
      </div>
    );
  }

  const toStill = () => {
    const v = videoRef.current;
    if (!v) return;
    try {
      v.currentTime = STILL_AT_S;
    } catch {
      /* not seekable yet */
    }
  };

  const onSeeked = () => {
    if (stillLanded.current) return; // a later seek: the hover's return or a redraw
    stillLanded.current = true;
    if (shown.current) redrawStill();
  };

  const onEnter = () => {
    const v = videoRef.current;
    if (!v || !v.src) return;
    const p = v.play();
    if (p && typeof p.catch === "function") p.catch(() => {});
  };

  const onLeave = () => {
    const v = videoRef.current;
    if (!v) return;
    v.pause();
    toStill();
  };

  return (
    <div
      ref={boxRef}
      className="thumb"
      title="Hover to preview · click to open"
      onMouseEnter={onEnter}
      onMouseLeave={onLeave}
      onClick={onOpen}
    >
      {loadFailed ? (
        <GridIcon size={15} className="thumb__fallback" />
      ) : (
        // The video element itself waits until the box comes near the visible area: a media
        // element is costly to create, and a long table would otherwise build thousands of them.
        // It also waits for the shell's media (a first start's moment, see native/media).
        inView &&
        mediaReady && (
          <video
            ref={videoRef}
            muted
            loop
            playsInline
            preload="metadata"
            src={convertFileSrc(compPath)}
            onLoadedMetadata={() => {
              stillLanded.current = false;
              toStill();
            }}
            onSeeked={onSeeked}
            onError={() => setLoadFailed(true)}
          />
        )
      )}
    </div>
  );
}
