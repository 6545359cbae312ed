import { invoke } from "../quil-api.js";
import { showError, showNotice } from "./dom.js";

// Which page a stored rule belongs to. A rule whose actions are all
// "insight" is an insight rule (the insights page); a rule with any other
// action is an automation rule (the automation page), since the automation
// run dispatches it.

// The rule's chain of action types: the stored first action, then those of
// actions_json when it reads as an array (anything else adds nothing).
export function actionTypesOf(rule) {
  const types = [rule.action_type || "insight"];
  const text = (rule.actions_json || "").trim();
  if (text === "") return types;
  try {
    const items = JSON.parse(text);
    if (!Array.isArray(items)) return types;
    for (const item of items) {
      if (Array.isArray(item) && typeof item[0] === "string") types.push(item[0]);
      else if (item && typeof item.action_type === "string") types.push(item.action_type);
    }
  } catch {
    // An unreadable list is ignored by the run too.
  }
  return types;
}

export function isAutomationRule(rule) {
  return actionTypesOf(rule).some((type) => type !== "insight");
}

// Saves a rule from either page's editor and says so; a refusal is shown
// and the editor stays as it was.
export async function saveRule(payload, onSaved) {
  try {
    await invoke("upsert_automation_rule", { rule: payload });
    showNotice(`ルール「${payload.name}」を保存しました`);
    await onSaved();
  } catch (e) {
    showError("ルールを保存できませんでした", e);
  }
}
