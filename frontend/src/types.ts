// Records exchanged with the native side.

export interface TakeInfo {
  id: string;
  name: string;
  kinds: string[];
  inRaw: boolean;
  inTakes: boolean;
  compPath: string | null;
  createdAtMs: number | null;
}

export interface DirEntry {
  name: string;
  depth: number;
  isDir: boolean;
}

/** Take id to the kinds known to be in the cloud. */
export type CloudKindMap = Record<string, string[]>;

export interface Account {
  email: string;
}

export interface CoreInfo {
  supabaseUrl: string;
  clientId: string;
  isStaging: boolean;
}

export interface UploadSummary {
  ok: number;
  fail: number;
}

export interface PullProgress {
  bytesDone?: number;
  bytesTotal?: number;
  pct: number;
  takesDone: number;
  takesTotal: number;
}

export interface UploadProgress {
  bytesDone: number;
  bytesTotal: number;
  pct: number;
}

export interface KindUploaded {
  takeId: string;
  kind: string;
}

export type BusyOp = "signin" | "signout" | "pull" | "organize" | "check" | "upload";

export interface PreviewTarget {
  src: string;
  label: string;
}
