// Small helpers every page script uses.
function getById(id) {
    return document.getElementById(id);
}

function hasClass(element, name) {
    return (" " + (element.className || "") + " ").indexOf(" " + name + " ") >= 0;
}

function addClass(element, name) {
    if (!hasClass(element, name)) element.className = ((element.className || "") + " " + name).replace(/^ +/, "");
}

function removeClass(element, name) {
    element.className = (" " + (element.className || "") + " ").replace(" " + name + " ", " ").replace(/^ +| +$/g, "");
}
