// A stand-in for the native side, injected before the page's scripts. It speaks the page's
// bridge protocol (requests {id, cmd, args}; replies {id, ok, value|error}; events
// {event, payload}) and is driven from the test through window.__fake.
// window.__FAKE_CONFIG__ is prepended by the test: { assetBase, savedDest, answers, hold, takeCount }.
(function () {
  const config = window.__FAKE_CONFIG__ || {};
  if (config.savedDest !== undefined && !sessionStorage.getItem("fake-started")) {
    localStorage.setItem("dest", config.savedDest);
  }
  sessionStorage.setItem("fake-started", "1");

  function generatedTakes(n) {
    const kinds = ["cam", "comp", "depth", "meta", "thumb"];
    const out = [];
    for (let i = 0; i < n; i++) {
      const id = "take-" + String(i).padStart(5, "0");
      out.push({
        id,
        name: (i % 97 === 0 ? "a very long take name that goes on and on ".repeat(6) : "Take ") + i,
        kinds: kinds.slice(0, 1 + (i % kinds.length)),
        inRaw: i % 2 === 0,
        inTakes: i % 2 === 1,
        compPath: i % 3 === 0 ? null : "/lib/Raw/" + id + "/comp \"q\" ü.mp4",
        createdAtMs: 1700000000000 - i * 60000,
      });
    }
    return out;
  }

  const answers = Object.assign({}, config.answers || {});
  if (config.takeCount) answers.scan_takes = { value: generatedTakes(config.takeCount) };
  const holdSet = new Set(config.hold || []);
  const held = [];
  const listeners = new Map();
  let nextListener = 1;

  function deliver(message) {
    setTimeout(() => window.__TARSK_IPC__.receive(JSON.stringify(message)), 0);
  }

  function answer(id, a, cmd) {
    if (cmd) setTimeout(() => (fake.answeredAt[cmd] = performance.now()), 0);
    deliver("error" in a ? { id, ok: false, error: a.error } : { id, ok: true, value: a.value });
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
