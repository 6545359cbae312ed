// The signed-in session as the pages hold it. The backend keeps its own
// copy (the session slot) and the lasting one is in the secret store; this
// module mirrors every change into both, restores the stored session once
// at start, refreshes it before it runs out, and takes the backend's own
// refreshes. Tokens stay in memory here: local storage keeps only the
// user's id and address, for showing who is signed in.
import { invoke, listen } from "../quil-api.js";
import { setVisibleInterval } from "./visible-interval.js";

const USER_ID = "quil_user_id";
const USER_EMAIL = "quil_user_email";
const REFRESH_EVERY_MS = 300_000;
const REFRESH_WITHIN_SECS = 600;
const VALID_MARGIN_SECS = 60;

let held = null;
const watchers = new Set();
const nowSecs = () => Math.floor(Date.now() / 1000);

export function currentSession() {
  return held;
}

// cb(session or null) at every change; answers a function that stops it.
export function onSessionChange(cb) {
  watchers.add(cb);
  return () => watchers.delete(cb);
}

function announce() {
  for (const cb of watchers) cb(held);
}

// Holds the session and saves it (local storage and the secret store);
// the views hear of it once it is saved.
export async function adopt(session) {
  held = session;
  localStorage.setItem(USER_ID, session.user_id);
  localStorage.setItem(USER_EMAIL, session.email);
  await invoke("persist_session_durable", { session }).catch(() => {});
  announce();
}

// Holds nothing and forgets the stored session.
export async function clearSession() {
  held = null;
  localStorage.removeItem(USER_ID);
  localStorage.removeItem(USER_EMAIL);
  await invoke("clear_session_durable").catch(() => {});
  announce();
}

// After any sign-in: hold and save the session, then make sure the local
// store knows the user.
export async function signedIn(session) {
  await adopt(session);
  await invoke("initialize_user", { userId: session.user_id, email: session.email }).catch(() => {});
}

export async function signOut() {
  await invoke("sign_out").catch(() => {});
  await clearSession();
}

async function restore() {
  let stored = null;
  try {
    stored = await invoke("load_session_durable");
  } catch {
    stored = null;
  }
  if (!stored) return;
  if (stored.expires_at > nowSecs() + VALID_MARGIN_SECS) {
    held = stored;
    announce();
    await invoke("set_session", { session: stored }).catch(() => {});
    return;
  }
  try {
    await invoke("set_session", { session: stored });
    await adopt(await invoke("refresh_session"));
  } catch {
    await clearSession();
  }
}

async function refreshIfDue() {
  if (!held?.refresh_token || held.expires_at > nowSecs() + REFRESH_WITHIN_SECS) return;
  try {
    await adopt(await invoke("refresh_session"));
  } catch {
    // The held session stays; the next tick tries again.
  }
}

// Once per page, at start.
export async function startSession() {
  await restore();
  listen("auth://session-refreshed", (session) => {
    if (held && held.expires_at > session.expires_at) return;
    adopt(session);
  });
  setVisibleInterval(refreshIfDue, REFRESH_EVERY_MS);
}
