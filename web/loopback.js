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

  // The program waits for each event's answer before it sends the next, so
  // an answer lost on the way (a busy moment of the loopback) is sent again
  // rather than leaving the build waiting until the program gives up on it.
  const acknowledge = async (id, ok) => {
    const body = JSON.stringify({ id, ok });
    for (let attempt = 0; attempt < 10; attempt++) {
      try {
        const answer = await fetch("/ack", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body,
          cache: "no-store",
        });
        if (answer.status < 500) return;
      } catch (_) {
        // Not delivered: try again.
      }
      await new Promise((resolve) => setTimeout(resolve, Math.min(250 * 2 ** attempt, 4000)));
    }
  };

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
    acknowledge(event.id, ok);
  };
})();
