// The tool pages' launcher talks to an applet where a browser still runs
// them; without one the calls do nothing.
function toolAppletCall(name, method, argument) {
    var applet = document.applets ? document.applets[name] : null;
    if (applet && typeof applet[method] == "function") return applet[method](argument);
    return null;
}
