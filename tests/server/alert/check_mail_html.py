"""Reads an HTML alert mail and the content identifiers of its image map;
prints one line per fault: a cid: reference without an image, markup that
a text let in (a <b> element), or a title that is not the expected text."""
import sys
from html.parser import HTMLParser


class Mail(HTMLParser):
    def __init__(self):
        super().__init__()
        self.cids, self.tags, self.title, self.in_title = set(), [], "", False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.in_title = tag == "title"
        for _, value in attrs:
            if value and value.startswith("cid:"):
                self.cids.add(value[4:])

    def handle_endtag(self, tag):
        if tag == "title":
            self.in_title = False

    def handle_data(self, data):
        if self.in_title:
            self.title += data


mail_path, cids_path, title = sys.argv[1:4]
mail = Mail()
mail.feed(open(mail_path, encoding="utf-8").read())
images = set(open(cids_path, encoding="utf-8").read().split())
for cid in sorted(mail.cids - images):
    print("missing image", cid)
if "b" in mail.tags:
    print("stray <b>")
if mail.title != title:
    print("title", repr(mail.title))
