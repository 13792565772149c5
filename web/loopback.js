"use strict";

// The bridge where the program serves this page over loopback HTTP (the
// Windows program, whose view is Edge): each call is a POST whose answer is
// the call's JSON result, and the build's events arrive on a stream, each
// acknowledged once it has run so that the next waits for it. Where the
// window has put its own bridge in place this file does nothing.
(() => {
  if (window.quiverkit || location.protocol !== "http:") return;

  const call = async (method, args) => {
    const answer = await fetch("/call/" + method, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
      cache: "no-store",
    });
    const text = await answer.text();
    if (answer.ok) return JSON.parse(text);
    let message = "The program refused the call (" + answer.status + ").";
    try {
      message = JSON.parse(text).error || message;
    } catch (_) {
      // No JSON with the refusal: keep the status.
    }
    throw new Error(message);
  };

  const api = {};
  for (const name of ["pick_folder", "scan_components", "build", "open_path"])
    api[name] = (...args) => call(name, args);
  Object.defineProperty(window, "quiverkit", { value: Object.freeze(api) });

  const EVENTS = ["qvkPhase", "qvkLog", "qvkDone"];
  const events = new EventSource("/events");
  events.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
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
    fetch("/ack", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ id: event.id, ok }),
      cache: "no-store",
    }).catch(() => {});
  };
})();
