import { useEffect, useRef, useState } from "react";
import { convertFileSrc } from "../native";
import { GridIcon } from "./icons";

/** The still shown before hovering: the frame at this position. */
const STILL_AT_S = 0.05;

/**
 * WebKitGTK at times keeps the first frame a paused video decodes from the screen: the element
 * has the frame (fully loaded, paused at the still) but its box stays blank until the video
 * decodes another one. So once the still has landed, the video is moved a millisecond on and
 * back again (the same frame at any frame rate), a little later each time; each real move makes
 * it hand the frame to the screen anew.
 */
const REDRAW_AFTER_MS = [100, 1000];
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
  const stillLanded = useRef(false);
  const redrawTimers = useRef<ReturnType<typeof setTimeout>[]>([]);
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

  const redrawStill = () => {
    if (stillLanded.current) return;
    stillLanded.current = true;
    const v = videoRef.current;
    REDRAW_AFTER_MS.forEach((ms, i) => {
      const t = setTimeout(() => {
        // Only while the still stands: not during a hover's playback, not for a replaced element.
        if (videoRef.current !== v || !v || !v.paused) return;
        try {
          v.currentTime = i % 2 === 0 ? STILL_AT_S + REDRAW_NUDGE_S : STILL_AT_S;
        } catch {
          /* not seekable */
        }
      }, ms);
      redrawTimers.current.push(t);
    });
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
        inView && (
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
            onSeeked={redrawStill}
            onError={() => setLoadFailed(true)}
          />
        )
      )}
    </div>
  );
}
