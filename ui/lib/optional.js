// For the small windows, whose controls appear only when the application
// serves the commands behind them.

// True when the rejection says the command does not exist in this build.
export function isMissingCommand(error) {
  return typeof error === "string" && /^Command \S+ not found$/.test(error);
}
