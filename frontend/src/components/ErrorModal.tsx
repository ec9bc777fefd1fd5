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
        <div className="modal__msgbody">{message}</div>
      </div>
    </div>
  );
}
