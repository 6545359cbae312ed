// Repeating timers that run only while the page can be seen: the page of a
// hidden window (the program waiting in the tray) wakes no processor for
// them. When the page shows again the callback runs at once, so what it
// shows catches up, and then repeats as before.
const timers = new Set();

function start(timer) {
  timer.id = setInterval(timer.fn, timer.ms);
}

document.addEventListener("visibilitychange", () => {
  for (const timer of timers) {
    clearInterval(timer.id);
    timer.id = null;
  }
  if (document.hidden) return;
  for (const timer of [...timers]) {
    try {
      timer.fn();
    } finally {
      if (timers.has(timer) && timer.id === null) start(timer); // the callback may have cleared it
    }
  }
});

// Like setInterval, paused while the page is hidden. Returns a handle for
// clearVisibleInterval.
export function setVisibleInterval(fn, ms) {
  const timer = { fn, ms, id: null };
  timers.add(timer);
  if (!document.hidden) start(timer);
  return timer;
}

// Like clearInterval; null and cleared handles are fine.
export function clearVisibleInterval(timer) {
  if (!timer) return;
  clearInterval(timer.id);
  timer.id = null;
  timers.delete(timer);
}
