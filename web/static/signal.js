// Alert states that view boxes announce in their head script
// (newalertstate.push); the sound applet plays them where there is one.
function pendingAlertStates() {
    return typeof newalertstate == "undefined" ? [] : newalertstate;
}
