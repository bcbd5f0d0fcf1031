// The rules of the interface: select-all boxes with their member boxes and
// dependent buttons, fold icons of row groups, hover looks of buttons.

function listAttribute(element, name) {
    var text = element.getAttribute(name);
    return text ? text.split(",") : [];
}

// Dependent buttons are enabled while a member of their group is checked.
function updateDependencies(selectAll) {
    var members = listAttribute(selectAll, "connections");
    var any = false;
    for (var i = 0; i < members.length; ++i) {
        var box = getById(members[i]);
        if (box && box.checked) any = true;
    }
    var buttons = listAttribute(selectAll, "dependencies");
    for (var j = 0; j < buttons.length; ++j) {
        var button = getById(buttons[j]);
        if (!button) continue;
        if (any) { removeClass(button, "gbd"); addClass(button, "gb"); }
        else { removeClass(button, "gb"); addClass(button, "gbd"); }
    }
}

function setMembers(selectAll, checked) {
    var members = listAttribute(selectAll, "connections");
    for (var i = 0; i < members.length; ++i) {
        var box = getById(members[i]);
        if (!box) continue;
        box.checked = checked;
        if (hasClass(box, "depselect")) setMembers(box, checked);
    }
    updateDependencies(selectAll);
}

Behaviour.register({
    className: "depselect",
    attach: function (selectAll) {
        selectAll.onclick = function () { setMembers(selectAll, selectAll.checked); };
        var members = listAttribute(selectAll, "connections");
        for (var i = 0; i < members.length; ++i) {
            var box = getById(members[i]);
            if (box) box.addEventListener("click", function () { updateDependencies(selectAll); });
        }
        updateDependencies(selectAll);
    }
});

// A disabled image button does not post.
Behaviour.register({
    className: "gb",
    attach: function (button) {
        button.addEventListener("click", function (event) {
            if (hasClass(button, "gbd")) event.preventDefault();
        });
    }
});
Behaviour.register({
    className: "gbd",
    attach: function (button) {
        button.addEventListener("click", function (event) {
            if (hasClass(button, "gbd")) event.preventDefault();
        });
    }
});

// Fold icons carry the group they fold ("group") and whether it starts
// folded ("init_collapsed").
Behaviour.register({
    selector: "[group]",
    attach: function (icon) {
        var group = icon.getAttribute("group");
        icon.style.cursor = "pointer";
        icon.onclick = function () { return toggleGroup(group); };
        if (icon.getAttribute("init_collapsed") == "1") setGroupFolded(group, true);
    }
});

// The picker images of date and time edits: the edit's id is the image's
// id followed by "::edit".
Behaviour.register({
    className: "date",
    attach: function (image) {
        image.style.cursor = "pointer";
        image.onclick = function () { return showCalendar(image.id + "::edit"); };
    }
});
Behaviour.register({
    className: "time",
    attach: function (image) {
        image.style.cursor = "pointer";
        image.onclick = function () { return showClock(image.id + "::edit"); };
    }
});
