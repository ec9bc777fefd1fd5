// A stand-in for the native side that speaks the page's bridge protocol: it receives the
// page's JSON requests through `post`, records them, and answers through `receive`.

export type Answer = { value: unknown } | { error: string };
type Responder = (args: Record<string, unknown>) => Answer | Promise<Answer>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Deferred {
  cmd: string;
  args: Record<string, unknown>;
  settle: (a: Answer) => void;
}

export class FakeNative {
  calls: Call[] = [];
  listeners = new Map<string, Set<number>>();
  private responders = new Map<string, Responder>();
  private held: Deferred[] = [];
  private nextListenerId = 1;
  /** Calls posted and not yet answered, held ones included. */
  outstanding = 0;

  constructor(public assetBase = "http://127.0.0.1:9/tok/") {
    this.on("plugin:event|listen", (args) => {
      const id = this.nextListenerId++;
      const ev = String(args.event);
      if (!this.listeners.has(ev)) this.listeners.set(ev, new Set());
      this.listeners.get(ev)!.add(id);
      return { value: id };
    });
    this.on("plugin:event|unlisten", (args) => {
      this.listeners.get(String(args.event))?.delete(Number(args.id));
      return { value: null };
    });
  }

  install(): this {
    window.__TARSK_IPC__ = { assetBase: this.assetBase, post: (text: string) => this.post(text) };
    return this;
  }

  /** Answers a command with a fixed value, an error, or a function of its arguments. */
  on(cmd: string, answer: Responder | Answer): this {
    this.responders.set(cmd, typeof answer === "function" ? answer : () => answer);
    return this;
  }

  value(cmd: string, value: unknown): this {
    return this.on(cmd, { value });
  }

  fail(cmd: string, error: string): this {
    return this.on(cmd, { error });
  }

  /** Holds every call of a command until `release` answers it. */
  hold(cmd: string): this {
    return this.on(
      cmd,
      (args) => new Promise<Answer>((settle) => this.held.push({ cmd, args, settle })),
    );
  }

  /** Whether every call that is not held has been answered. */
  idle(): boolean {
    return this.outstanding === this.held.length;
  }

  heldCalls(cmd: string): Deferred[] {
    return this.held.filter((d) => d.cmd === cmd);
  }

  release(cmd: string, answer: Answer): void {
    const i = this.held.findIndex((d) => d.cmd === cmd);
    if (i < 0) throw new Error(`no held call of ${cmd}`);
    const [d] = this.held.splice(i, 1);
    d.settle(answer);
  }

  /** Sends an event the way the native side does: only while the page listens to it. */
  emit(event: string, payload: unknown): void {
    if (!this.listeners.get(event)?.size) return;
    this.deliver({ event, payload });
  }

  listening(event: string): boolean {
    return (this.listeners.get(event)?.size ?? 0) > 0;
  }

  cmds(filter?: (c: Call) => boolean): string[] {
    return this.calls.filter(filter ?? (() => true)).map((c) => c.cmd);
  }

  /** The calls of the application's own commands, without the event subscriptions. */
  appCalls(): Call[] {
    return this.calls.filter((c) => !c.cmd.startsWith("plugin:event|"));
  }

  private post(text: string): void {
    const req = JSON.parse(text) as { id: number; cmd: string; args: Record<string, unknown> };
    this.calls.push({ cmd: req.cmd, args: req.args });
    this.outstanding++;
    const responder = this.responders.get(req.cmd);
    const answer: Promise<Answer> = responder
      ? Promise.resolve(responder(req.args))
      : Promise.resolve({ error: `Command ${req.cmd} not found` });
    void answer.then((a) => {
      this.deliver(
        "error" in a ? { id: req.id, ok: false, error: a.error } : { id: req.id, ok: true, value: a.value },
        () => this.outstanding--,
      );
    });
  }

  private deliver(message: object, after?: () => void): void {
    // The native side answers asynchronously, as a text.
    setTimeout(() => {
      window.__TARSK_IPC__?.receive?.(JSON.stringify(message));
      after?.();
    }, 0);
  }
}
