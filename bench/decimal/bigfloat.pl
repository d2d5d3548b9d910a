#!/usr/bin/perl
# Perl peer of the arithmetic benchmark: the same operations with
# Math::BigFloat. Prints "<name> <seconds> <ops>".
use strict;
use warnings;
use Math::BigFloat;
use Time::HiRes qw(time);

my $n = $ARGV[0] // 30000;
my $big = $ARGV[1] // 2;

my $a = Math::BigFloat->new("1.234567890123456789012345678");
my $b = Math::BigFloat->new("9.876543210987654321098765432");
my $t = time;
for (1 .. int($n / 3)) {
    $a->copy->badd($b, 28);
    $a->copy->bmul($b, 28);
    $b->copy->bfround(-4);
}
printf "ops28 %.6f %d\n", time - $t, int($n / 3) * 3;

my $x = join "", map { ($_ * 7919 + 3) % 10 } 0 .. 9999;
my $y = join "", map { ($_ * 104729 + 7) % 10 } 0 .. 9999;
substr($x, 0, 1) = "9";
substr($y, 0, 1) = "7";
my $p = Math::BigFloat->new($x)->bmul(Math::BigFloat->new($y))->bstr;
$t = time;
for (1 .. $big) {
    my $r = Math::BigFloat->new($x)->bmul(Math::BigFloat->new($y))->bstr;
}
printf "mul10k %.6f %d\n", time - $t, $big;
$t = time;
for (1 .. $big) {
    my $r = Math::BigFloat->new($p)->bdiv(Math::BigFloat->new($y))->bfloor->bstr;
}
printf "div10k %.6f %d\n", time - $t, $big;
