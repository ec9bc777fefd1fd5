import { useEffect } from "react";
import { useMediaReady } from "../native/media";

interface VideoPreviewModalProps {
  src: string;
  label: string;
  onClose: () => void;
}

export function VideoPreviewModal({ src, label, onClose }: VideoPreviewModalProps) {
  const mediaReady = useMediaReady();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div
      className="modal"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="modal__panel" role="dialog" aria-label={label}>
        <div className="modal__head">
          <span className="mono modal__title" title={label}>
            {label}
          </span>
          <button type="button" className="btn btn--ghost btn--sm" onClick={onClose}>
            Close
          </button>
        </div>
        {mediaReady && <video className="modal__video" src={src} controls autoPlay playsInline />}
      </div>
    </div>
  );
}
