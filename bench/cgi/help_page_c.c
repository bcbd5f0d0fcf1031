/* The smallest CGI that writes the bytes of index.cgi's domain help page:
   the baseline of the request-road benchmark. */
#include <stdio.h>

int main(void) {
    fputs("Content-Type: text/html; charset=UTF-8\r\n\r\n"
          "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">"
          "<html><head><title>About Kelvun Domain</title>"
          "<link rel=\"stylesheet\" type=\"text/css\" href=\"kelvun.css\"></head>"
          "<body class=\"help\"><h2 class=\"help\">About Kelvun Domain</h2>"
          "<p class=\"help\">The Kelvun Domain to login to. This is <b>not</b> a Windows NT "
          "Domain, but a Kelvun specific domain. '.' is the root domain.</p></body></html>",
          stdout);
    return 0;
}
