// The script side of the tool pages. Browser tools and the sound player
// live in a Java applet, which no current browser runs: every call the
// pages make only says so in the page's "feedback" element. Nothing is
// stored, launched or deleted.
var appletwait = 0;

var lapplet_launch_node = "";
var lapplet_launch_label = "";
var lapplet_launch_domain = "";
var lapplet_launch_username = "";
var lapplet_editurl = "";
var lapplet_deleteurl = "";
var lapplet_ackurl = "";

function toolAppletMissing() {
    var feedback = document.getElementById("feedback");
    if (feedback) {
        feedback.textContent = "Browser tools need the Java tool applet, which this browser cannot run";
    }
}

function ensure_applet_running_win(name, wait, tries, win, feedback, message) { toolAppletMissing(); }
function add_tools_from_applet(tableClass) { toolAppletMissing(); }
function fill_tool_form(index) { toolAppletMissing(); }
function save_tool_form(index) { toolAppletMissing(); }
function launch_tool(node, label, domain, username, index) { toolAppletMissing(); }
function delete_tool(index, listUrl) { toolAppletMissing(); }
function close_child_window() { toolAppletMissing(); }
