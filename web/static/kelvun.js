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

function graphicalViewEntryShow(entry) {
    if (!entry) return false;
    var bubble = getById(entry.id + "bubble");
    if (bubble) bubble.style.visibility = "visible";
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
