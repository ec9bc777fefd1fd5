interface ErrorModalProps {
  message: string;
  onClose: () => void;
}

export function ErrorModal({ message, onClose }: ErrorModalProps) {
  return (
    <div
      className="modal"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="modal__panel modal__msg" role="alertdialog" aria-label="Something went wrong">
        <div className="modal__head">
          <span className="modal__title">Something went wrong</span>
          <button type="button" className="btn btn--ghost btn--sm" onClick={onClose}>
            Close
          </button>
        </div>
        {/* A long text scrolls here, so the keyboard can reach it to scroll it. */}
        <div className="modal__msgbody" tabIndex={0}>
          {message}
        </div>
      </div>
    </div>
  );
}
