import type { Account } from "../types";
import { LogoIcon, UserIcon } from "./icons";

interface TopBarProps {
  version: string;
  staging: boolean;
  user: Account | null;
  busy: boolean;
  onSignIn: () => void;
  onSignOut: () => void;
}

export function TopBar({ version, staging, user, busy, onSignIn, onSignOut }: TopBarProps) {
  return (
    <header className="topbar">
      <div className="topbar__brand">
        <div className="topbar__logo">
          <LogoIcon size={17} />
        </div>
        <span className="topbar__title">Tarsk Orvel</span>
        <span className="pill">{version}</span>
        {staging && <span className="pill pill--staging">STAGING</span>}
      </div>
      <div className="topbar__right">
        {user ? (
          <>
            <span className="topbar__user">
              <UserIcon size={13} />
              <span>{user.email}</span>
            </span>
            <button type="button" className="btn btn--ghost btn--sm" onClick={onSignOut}>
              Sign out
            </button>
          </>
        ) : (
          <button type="button" className="btn btn--primary btn--sm" onClick={onSignIn} disabled={busy}>
            {busy ? "Signing in…" : "Sign in"}
          </button>
        )}
      </div>
    </header>
  );
}
