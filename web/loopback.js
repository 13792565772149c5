"use strict";

// The bridge where the program serves this page over loopback HTTP (the
// Windows program, whose view is Edge): each call is a POST whose answer is
// the call's JSON result, and the build's events arrive on a stream, each
// acknowledged once it has run so that the next waits for it. Where the
// window has put its own bridge in place this file does nothing.
(() => {
  if (window.quiverkit || location.protocol !== "http:") return;

  // The program opens the page at an address with a one-time code, which
  // it answers with its token as a cookie that no script reads and a
  // redirect to the bare address: the token is in no address, no history
  // and no storage of this page, and each request (a reload's too) carries
  // the cookie, which the program takes from its own origin alone.
  const request = (path, init = {}) =>
    fetch(path, { ...init, cache: "no-store", credentials: "same-origin" });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const post = (path, body) =>
    request(path, { method: "POST", headers: { "Content-Type": "application/json" }, body });

  const call = async (method, args) => {
    const body = JSON.stringify(args);
    // 503: the program had no room for the call just then and did not run
    // it, so it may be sent again.
    let answer = await post("/call/" + method, body);
    for (let attempt = 0; answer.status === 503 && attempt < 5; attempt++) {
      await pause(100 * 2 ** attempt);
      answer = await post("/call/" + method, body);
    }
    const text = await answer.text();
    if (answer.ok) return JSON.parse(text);
    let message = "The program refused the call (" + answer.status + ").";
    try {
      message = JSON.parse(text).error || message;
    } catch (_) {
      // No JSON with the refusal: keep the status.
    }
    // The page tells a refusal of this tab (403) from a failed call.
    throw Object.assign(new Error(message), { status: answer.status });
  };

  const api = {};
  for (const name of ["pick_folder", "scan_components", "build", "open_path", "state", "answer",
                      "pack_folder"])
    api[name] = (...args) => call(name, args);
  Object.defineProperty(window, "quiverkit", { value: Object.freeze(api) });

  // The program waits for each event's answer before it sends the next, so
  // an answer lost on the way (a busy moment of the loopback) is sent again
  // rather than leaving the build waiting until the program gives up on it.
  const acknowledge = async (id, ok) => {
    const body = JSON.stringify({ id, ok });
    for (let attempt = 0; attempt < 10; attempt++) {
      try {
        const answer = await post("/ack", body);
        if (answer.status < 500) return;
      } catch (_) {
        // Not delivered: try again.
      }
      await pause(Math.min(250 * 2 ** attempt, 4000));
    }
  };

  const EVENTS = ["qvkPhase", "qvkLog", "qvkDone"];
  const run = (data) => {
    let event;
    try {
      event = JSON.parse(data);
    } catch (_) {
      return;
    }
    let ok = false;
    try {
      const fn = EVENTS.includes(event.fn) ? window[event.fn] : undefined;
      if (typeof fn === "function") {
        fn(...event.args);
        ok = true;
      }
    } catch (_) {
      ok = false;
    }
    acknowledge(event.id, ok);
  };

  // The event stream, read as server-sent events (an EventSource cannot
  // send the token's header); when it ends it is opened again. It opens
  // once the page's scripts have run, so that the page's handlers are in
  // place for its first event.
  const listen = async () => {
    for (;;) {
      let wait = 500;
      try {
        const answer = await request("/events");
        if (!answer.ok || !answer.body) wait = 5000;
        else {
          const reader = answer.body.getReader();
          const decoder = new TextDecoder();
          let pending = "";
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            pending += decoder.decode(value, { stream: true });
            for (let end; (end = pending.indexOf("\n\n")) >= 0; ) {
              const lines = pending.slice(0, end).split("\n");
              pending = pending.slice(end + 2);
              const data = lines.filter((l) => l.startsWith("data:"))
                .map((l) => l.slice(l.startsWith("data: ") ? 6 : 5));
              if (data.length) run(data.join("\n"));
            }
          }
        }
      } catch (_) {
        // The program went away for a moment, or the page is leaving.
      }
      await pause(wait);
    }
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", listen, { once: true });
  else listen();
})();
