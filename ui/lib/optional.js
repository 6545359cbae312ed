// For the small windows, whose controls appear only when the application
// serves the commands behind them.

import { errorKind } from "../quil-api.js";

// True when the rejection says the command does not exist in this build.
export function isMissingCommand(error) {
  return errorKind(error) === "unknown_command";
}
