# Exits 0 when every element the HTML page opens is closed again in order
# (elements that HTML leaves open, such as img and br, aside).
import sys
from html.parser import HTMLParser

VOID = {"img", "br", "hr", "meta", "link", "input"}


class Checker(HTMLParser):
    def __init__(self):
        super().__init__()
        self.stack = []
        self.faults = []

    def handle_starttag(self, tag, attrs):
        if tag not in VOID:
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.faults.append("unexpected </%s> at %s, open: %s" % (tag, self.getpos(), self.stack))
        else:
            self.stack.pop()


with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
checker = Checker()
checker.feed(text)
checker.close()
if checker.stack:
    checker.faults.append("left open: %s" % checker.stack)
for fault in checker.faults:
    print(fault)
sys.exit(1 if checker.faults else 0)
