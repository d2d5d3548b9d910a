#!/usr/bin/perl
# Perl side of bench/xmlnodes: XML::Parser's Tree style builds the tree,
# and a small writer puts it back as UTF-8 with the same escapes (best of
# 3 runs each); prints the parse and write seconds, the number of
# elements and the length of the written document.
use strict;
use warnings;
use Time::HiRes qw(time);
use XML::Parser;

sub escape_text {
    my $s = shift;
    $s =~ s/&/&amp;/g;
    $s =~ s/</&lt;/g;
    $s =~ s/>/&gt;/g;
    return $s;
}

sub escape_attr {
    my $s = escape_text(shift);
    $s =~ s/"/&quot;/g;
    $s =~ s/\t/&#09;/g;
    $s =~ s/\n/&#10;/g;
    $s =~ s/\r/&#13;/g;
    return $s;
}

# A Tree-style node: tag name, then [attributes, (tag, content | 0, text)...].
my $count;
sub write_element {
    my ($out, $tag, $content) = @_;
    $count++;
    my ($attrs, @rest) = @$content;
    my $s = "<$tag";
    $s .= " $_=\"" . escape_attr($attrs->{$_}) . "\"" for keys %$attrs;
    if (!@rest) {
        push @$out, "$s />";
        return;
    }
    push @$out, "$s>";
    while (@rest) {
        my ($kind, $value) = splice(@rest, 0, 2);
        if ($kind eq "0") {
            push @$out, escape_text($value);
        } else {
            write_element($out, $kind, $value);
        }
    }
    push @$out, "</$tag>";
}

my $parser = XML::Parser->new(Style => 'Tree');
my ($best_parse, $best_write, $length) = (1e9, 1e9, 0);
for (1 .. 3) {
    my $t = time;
    my $tree = $parser->parsefile($ARGV[0]);
    my $elapsed = time - $t;
    $best_parse = $elapsed if $elapsed < $best_parse;
    $t = time;
    my @out;
    $count = 0;
    write_element(\@out, $tree->[0], $tree->[1]);
    my $text = join("", @out);
    utf8::encode($text);
    $elapsed = time - $t;
    $best_write = $elapsed if $elapsed < $best_write;
    $length = length($text);
}
print "$best_parse $best_write $count $length\n";
