// The date and time pickers of the date edits: a small month table or hour
// list below the edit, filling the edit with "yyyy/mm/dd" or "hh:mm".

function getCalendarStyles() {
    return "<style type=\"text/css\">" +
        ".calpicker { position: absolute; background: #ffffff; border: 1px solid #888888; " +
        "padding: 2px; z-index: 1000; font-size: 11px; }" +
        ".calpicker td { padding: 1px 3px; cursor: pointer; text-align: right; }" +
        ".calpicker td.caltoday { font-weight: bold; }" +
        "</style>";
}

function pad2(n) { return (n < 10 ? "0" : "") + n; }

function closePicker() {
    var old = getById("calpicker");
    if (old) old.parentNode.removeChild(old);
}

function pickerBelow(edit) {
    closePicker();
    var picker = document.createElement("div");
    picker.id = "calpicker";
    picker.className = "calpicker";
    var r = edit.getBoundingClientRect();
    picker.style.left = (r.left + window.pageXOffset) + "px";
    picker.style.top = (r.bottom + window.pageYOffset) + "px";
    document.body.appendChild(picker);
    return picker;
}

function showCalendar(editId) {
    var edit = getById(editId);
    if (!edit) return false;
    var parts = /^(\d{4})\/(\d{2})\/(\d{2})$/.exec(edit.value);
    var day = parts ? new Date(+parts[1], +parts[2] - 1, +parts[3]) : new Date();
    var picker = pickerBelow(edit);
    var table = document.createElement("table");
    var first = new Date(day.getFullYear(), day.getMonth(), 1);
    var row = table.insertRow(-1);
    for (var blank = 0; blank < (first.getDay() + 6) % 7; ++blank) row.insertCell(-1);
    for (var d = 1; d <= 31; ++d) {
        var date = new Date(day.getFullYear(), day.getMonth(), d);
        if (date.getMonth() != day.getMonth()) break;
        if ((date.getDay() + 6) % 7 == 0 && d > 1) row = table.insertRow(-1);
        var cell = row.insertCell(-1);
        cell.appendChild(document.createTextNode(d));
        if (d == day.getDate()) cell.className = "caltoday";
        cell.onclick = (function (value) {
            return function () { edit.value = value; closePicker(); return false; };
        })(date.getFullYear() + "/" + pad2(date.getMonth() + 1) + "/" + pad2(d));
    }
    picker.appendChild(table);
    return false;
}

function showClock(editId) {
    var edit = getById(editId);
    if (!edit) return false;
    var picker = pickerBelow(edit);
    var table = document.createElement("table");
    for (var h = 0; h < 24; ++h) {
        if (h % 6 == 0) var row = table.insertRow(-1);
        var cell = row.insertCell(-1);
        var value = pad2(h) + ":00";
        cell.appendChild(document.createTextNode(value));
        cell.onclick = (function (v) {
            return function () { edit.value = v; closePicker(); return false; };
        })(value);
    }
    picker.appendChild(table);
    return false;
}
