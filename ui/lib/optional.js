// For the small windows, whose controls appear only when the application
// serves the commands behind them.

// True when the rejection says the command does not exist in this build.
export function isMissingCommand(error) {
  // A rejection is a string object carrying its kind; compare its text.
  return (typeof error === "string" || error instanceof String) && /^Command \S+ not found$/.test(String(error));
}
