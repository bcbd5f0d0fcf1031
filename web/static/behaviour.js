// Behaviour: rules that attach handlers to elements by CSS class (or by a
// selector) once the page has loaded; every page body calls
// Behaviour.apply() from onload.
var Behaviour = {
    rules: [],
    register: function (rule) { Behaviour.rules.push(rule); },
    apply: function () {
        for (var r = 0; r < Behaviour.rules.length; ++r) {
            var rule = Behaviour.rules[r];
            var elements = rule.selector ? document.querySelectorAll(rule.selector)
                                         : document.getElementsByClassName(rule.className);
            for (var i = 0; i < elements.length; ++i) rule.attach(elements[i]);
        }
    }
};
