#!/usr/bin/perl
# Perl side of bench/expat: XML::Parser with the same three counting
# handlers over the same file (best of 3 runs); prints the seconds and the
# number of element events and character-data calls.
use strict;
use warnings;
use Time::HiRes qw(time);
use XML::Parser;

my ($elements, $texts);
my $parser = XML::Parser->new(Handlers => {
    Start => sub { $elements++ },
    End => sub { $elements++ },
    Char => sub { $texts++ },
});
my $best = 1e9;
for (1 .. 3) {
    $elements = $texts = 0;
    my $t = time;
    $parser->parsefile($ARGV[0]);
    my $elapsed = time - $t;
    $best = $elapsed if $elapsed < $best;
}
print "$best $elements $texts\n";
