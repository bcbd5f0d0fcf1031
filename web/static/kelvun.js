// The page functions the generated markup calls: windows, the input focus,
// the refresh counter, row groups, graphical-view bubbles and zoomable graphs.

// Filled by the head script of pages with row groups and view boxes.
var group_first = {};
var group_rows = {};
var newalertstate = [];
var page_load_time = new Date();

function openWin(link, flag, width, height) {
    var features = "resizable,scrollbars";
    if (width > 0) features += ",width=" + width;
    if (height > 0) features += ",height=" + height;
    if (flag) features += ",toolbar,menubar,location";
    var win = window.open(link, "_blank", features);
    if (win && win.focus) win.focus();
    return false;
}

function newWindow(link, name, features) {
    var win = window.open(link, name, features);
    if (!win) win = { blur: function () {} };
    return win;
}

// Puts the input focus on the field of that id (the login page's start-up
// script), where the page has one.
function focusId(id) {
    var field = getById(id);
    if (field && field.focus) field.focus();
}

function update_refresh_counter(seconds, link) {
    var left = seconds - Math.floor((new Date() - page_load_time) / 1000);
    if (left < 0) left = 0;
    var text = "Refresh in " + left + " s";
    var cells = ["refresh", "refreshbottom"];
    for (var i = 0; i < cells.length; ++i) {
        var cell = getById(cells[i]);
        if (cell) {
            cell.innerHTML = "";
            var a = document.createElement("a");
            a.href = link;
            a.appendChild(document.createTextNode(text));
            cell.appendChild(a);
        }
    }
    if (left > 0) setTimeout(function () { update_refresh_counter(seconds, link); }, 1000);
}

// The rows of a group: group_rows[id] rows from its first row on.
function groupRows(group) {
    var rows = [];
    var first = group_first[group];
    var count = group_rows[group] || 0;
    var row = first ? getById(first) : null;
    while (row && rows.length < count) {
        if (row.nodeType == 1 && row.tagName == "TR") rows.push(row);
        row = row.nextSibling;
    }
    return rows;
}

function setGroupFolded(group, folded) {
    var rows = groupRows(group);
    for (var i = 0; i < rows.length; ++i) rows[i].style.display = folded ? "none" : "";
}

function toggleGroup(group) {
    var rows = groupRows(group);
    if (rows.length == 0) return false;
    setGroupFolded(group, rows[0].style.display != "none");
    return false;
}

// Graphical views. The display page (1.3.14) sets gview_config and calls
// gview_start: the marks' statuses are fetched as text lines from the
// page's own address with path 1.3.14.1, at once and every 30 seconds, and
// a mark whose short word changes to one the view wants to be told of shows
// its bubble. The move page (1.3.12.11) calls gview_start without a
// configuration: its marks are dragged and their positions written into
// the hidden fields of its form. A failed request leaves the page as it is.
var gview_config;
var gview_poll_ms = 30000;
var gview_words = { OK: "showPopupOnOK", Warning: "showPopupOnWarning",
                    Downtime: "showPopupOnDowntime", Unknown: "showPopupOnUnknown",
                    Alert: "showPopupOnAlert" };
var gview_colors = { grey: 1, green: 1, yellow: 1, red: 1 };
var gview_entry_prefix = "graphical-view-entry-";

// The page's own address with the path parameter replaced.
function gview_address(path, extra) {
    var url = new URL(window.location.href);
    url.hash = "";
    url.searchParams.set("path", path);
    for (var name in extra) url.searchParams.set(name, extra[name]);
    return url.toString();
}

function gview_word(element) {
    var match = /(?:^| )shortstatus-([A-Za-z]+)/.exec(element.className || "");
    return match ? match[1] : "";
}

// The status lines: "i id color status shortstatus x y" after the header.
function gview_apply_lines(text) {
    var lines = text.split("\n");
    for (var k = 1; k < lines.length; ++k) {
        var f = lines[k].split(" ");
        if (f.length != 7 || !/^[0-9]+$/.test(f[0]) || !gview_colors[f[2]] ||
            !gview_words.hasOwnProperty(f[4]) || !/^[0-9]+$/.test(f[5]) || !/^[0-9]+$/.test(f[6]))
            continue;
        var entry = getById(gview_entry_prefix + f[0]);
        if (!entry) continue;
        var before = gview_word(entry);
        entry.className = "view " + f[2] + " shortstatus-" + f[4];
        entry.style.left = f[5] + "px";
        entry.style.top = f[6] + "px";
        if (before != f[4] && gview_config[gview_words[f[4]]] === true) graphicalViewEntryShow(entry);
    }
}

function gview_poll() {
    fetch(gview_address("1.3.14.1", {}), { credentials: "same-origin", cache: "no-store" })
        .then(function (response) {
            if (!response.ok) throw new Error("status " + response.status);
            return response.text();
        })
        .then(gview_apply_lines)
        .catch(function () {})
        .then(function () { setTimeout(gview_poll, gview_poll_ms); });
}

// Dragging one mark of the move page; its fields take the new position.
function gview_draggable(entry) {
    var start = null;
    entry.style.touchAction = "none";
    entry.style.cursor = "move";
    entry.addEventListener("pointerdown", function (event) {
        start = { x: event.clientX, y: event.clientY,
                  left: parseInt(entry.style.left, 10) || 0, top: parseInt(entry.style.top, 10) || 0 };
        if (entry.setPointerCapture) entry.setPointerCapture(event.pointerId);
        event.preventDefault();
    });
    entry.addEventListener("pointermove", function (event) {
        if (!start) return;
        var left = Math.max(0, start.left + Math.round(event.clientX - start.x));
        var top = Math.max(0, start.top + Math.round(event.clientY - start.y));
        entry.style.left = left + "px";
        entry.style.top = top + "px";
        var x = getById(entry.id + "-x");
        var y = getById(entry.id + "-y");
        if (x) x.value = String(left);
        if (y) y.value = String(top);
    });
    var stop = function () { start = null; };
    entry.addEventListener("pointerup", stop);
    entry.addEventListener("pointercancel", stop);
}

function gview_start() {
    if (gview_config) {
        gview_poll();
        return;
    }
    var marks = document.getElementsByTagName("div");
    for (var i = 0; i < marks.length; ++i) {
        if ((" " + marks[i].className).indexOf(" view_move ") >= 0 &&
            marks[i].id.indexOf(gview_entry_prefix) == 0)
            gview_draggable(marks[i]);
    }
}

// Shows the mark's bubble and fetches its current content (1.3.14.2); the
// answer replaces only the bubble's content element.
function graphicalViewEntryShow(entry) {
    if (!entry) return false;
    var bubble = getById(entry.id + "-bubble");
    if (bubble) bubble.style.visibility = "visible";
    var number = entry.id.substring(gview_entry_prefix.length);
    if (!/^[0-9]+$/.test(number)) return false;
    var contentId = entry.id + "-bubble-content";
    fetch(gview_address("1.3.14.2", { view_entry: number }),
          { credentials: "same-origin", cache: "no-store" })
        .then(function (response) {
            if (!response.ok) throw new Error("status " + response.status);
            return response.text();
        })
        .then(function (text) {
            var parsed = new DOMParser().parseFromString(text, "text/html");
            var fresh = parsed.getElementById(contentId);
            var old = getById(contentId);
            if (fresh && old) old.parentNode.replaceChild(document.importNode(fresh, true), old);
        })
        .catch(function () {});
    return false;
}

function bubbleHide(bubble) {
    if (bubble) bubble.style.visibility = "hidden";
    return false;
}

// Zoomable graphs: remembers the graph's size for the zoom selection.
function fetchZoomInfo(image) {
    if (!image) return;
    image.zoomWidth = image.width;
    image.zoomHeight = image.height;
}
