// A stand-in for the native side, injected before the page's scripts. It speaks the page's
// bridge protocol (requests {id, cmd, args}; replies {id, ok, value|error}; events
// {event, payload}) and is driven from the test through window.__fake.
// window.__FAKE_CONFIG__ is prepended by the test: { assetBase, savedDest, answers, hold }.
(function () {
  const config = window.__FAKE_CONFIG__ || {};
  if (config.savedDest !== undefined && !sessionStorage.getItem("fake-started")) {
    localStorage.setItem("dest", config.savedDest);
  }
  sessionStorage.setItem("fake-started", "1");

  const answers = Object.assign({}, config.answers || {});
  const holdSet = new Set(config.hold || []);
  const held = [];
  const listeners = new Map();
  let nextListener = 1;

  function deliver(message) {
    deliverText(JSON.stringify(message));
  }

  function deliverText(text) {
    setTimeout(() => window.__TARSK_IPC__.receive(text), 0);
  }

  // An answer is { value }, { error }, { json }: a value already written as JSON text, or
  // { jsonFrom }: the address of such a text (a long list, fetched as soon as this script runs, so
  // that the page's own time is not spent making it).
  const fetched = new Map();
  function textOf(url) {
    if (!fetched.has(url)) fetched.set(url, fetch(url).then((r) => r.text()));
    return fetched.get(url);
  }
  for (const a of Object.values(answers)) if (a && a.jsonFrom) textOf(a.jsonFrom);
  function answer(id, a, cmd) {
    if ("jsonFrom" in a) {
      textOf(a.jsonFrom).then((json) => answer(id, { json }, cmd));
      return;
    }
    if (cmd) setTimeout(() => (fake.answeredAt[cmd] = performance.now()), 0);
    if ("json" in a) deliverText('{"id":' + id + ',"ok":true,"value":' + a.json + "}");
    else deliver("error" in a ? { id, ok: false, error: a.error } : { id, ok: true, value: a.value });
  }

  const fake = {
    calls: [],
    /** When the answer of each command was last handed to the page (performance.now()). */
    answeredAt: {},
    setAnswer(cmd, a) {
      answers[cmd] = a;
    },
    hold(cmd) {
      holdSet.add(cmd);
    },
    unhold(cmd) {
      holdSet.delete(cmd);
    },
    heldCount(cmd) {
      return held.filter((h) => h.cmd === cmd).length;
    },
    release(cmd, a) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error("no held call of " + cmd);
      const [h] = held.splice(i, 1);
      answer(h.id, a);
    },
    emit(event, payload) {
      if (!listeners.get(event) || listeners.get(event).size === 0) return false;
      deliver({ event, payload });
      return true;
    },
    // Sends many events in one go, as a busy native side would.
    emitMany(list) {
      for (const [event, payload] of list) {
        if (listeners.get(event) && listeners.get(event).size) {
          window.__TARSK_IPC__.receive(JSON.stringify({ event, payload }));
        }
      }
    },
    // Sends each event in a task of its own, the way the shell hands them to the page one by one.
    emitEach(list) {
      const channel = new MessageChannel();
      let i = 0;
      channel.port1.onmessage = () => {
        const [event, payload] = list[i++];
        if (listeners.get(event) && listeners.get(event).size) {
          window.__TARSK_IPC__.receive(JSON.stringify({ event, payload }));
        }
        if (i < list.length) channel.port2.postMessage(0);
      };
      channel.port2.postMessage(0);
    },
    listening(event) {
      return !!(listeners.get(event) && listeners.get(event).size);
    },
  };
  window.__fake = fake;

  window.__TARSK_IPC__ = {
    assetBase: config.assetBase,
    post(text) {
      const req = JSON.parse(text);
      fake.calls.push({ cmd: req.cmd, args: req.args });
      if (req.cmd === "plugin:event|listen") {
        const id = nextListener++;
        if (!listeners.has(req.args.event)) listeners.set(req.args.event, new Set());
        listeners.get(req.args.event).add(id);
        return answer(req.id, { value: id });
      }
      if (req.cmd === "plugin:event|unlisten") {
        const set = listeners.get(req.args.event);
        if (set) set.delete(req.args.id);
        return answer(req.id, { value: null });
      }
      if (holdSet.has(req.cmd)) {
        held.push({ id: req.id, cmd: req.cmd, args: req.args });
        return;
      }
      const a = answers[req.cmd];
      if (!a) return answer(req.id, { error: "Command " + req.cmd + " not found" });
      if (a.emitBefore) for (const [event, payload] of a.emitBefore) fake.emit(event, payload);
      answer(req.id, a, req.cmd);
    },
  };
})();
