// Saving a setting from a settings control: the control is disabled while
// the save runs, and the outcome is shown in Japanese.
import { invoke } from "../quil-api.js";
import { showError, showNotice } from "./dom.js";

// Runs the settings command; resolves true when saved, false when the save
// failed (already shown).
export async function saveSetting(command, args, control) {
  control.disabled = true;
  try {
    await invoke(command, args);
    showNotice("保存しました");
    return true;
  } catch (e) {
    showError("設定を保存できませんでした", e);
    return false;
  } finally {
    control.disabled = false;
  }
}

// One stored preference.
export function savePreference(key, value, control) {
  return saveSetting("update_preference", { key, value: JSON.stringify(value) }, control);
}
