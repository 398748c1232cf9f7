#!/usr/bin/perl
# An independent implementation of the redaction mode on Perl's own regular
# expression engine, used as the oracle of the differential test and as the
# peer of the throughput comparison in bench/pci_redactor/.
#
#   perl redact.pl FILE      prints the report the program prints after its
#                            banner for `--redact FILE`
#   perl redact.pl FILE...   one report per file, each followed by a NUL byte
#
# The four patterns are written exactly as the redactor is meant to read them:
# Perl's \w under Unicode rules is the Unicode word class (Alphabetic, Mark,
# Decimal_Number, Connector_Punctuation, Join_Control), \s is White_Space and
# \d is Decimal_Number, so \b, \s and \d need no rewriting here. The /u flag
# applies Unicode rules to every string, including those whose characters all
# lie below U+0100.
use strict;
use warnings;

my $card_marker = '[REDACTED-PCI-DSS-CARD]';
my $cvv_marker = 'CVV: [REDACTED-CVV]';
my $aadhaar_marker = '[REDACTED-AADHAAR]';
my $pan_marker = '[REDACTED-PAN]';
my $demo_text = 'My card is 49927398716 and CVV is 921. My Aadhaar is 1234 5678 9012 and PAN is ABCDE1234F.';

sub luhn_valid {
  my ($text) = @_;
  (my $digits = $text) =~ tr/0-9//cd;
  my $count = length $digits;
  return 0 if $count < 11 || $count > 19;
  my $sum = 0;
  my $position = 0;
  for my $digit (reverse split //, $digits) {
    my $value = $digit;
    if ($position++ % 2 == 1) {
      $value *= 2;
      $value -= 9 if $value > 9;
    }
    $sum += $value;
  }
  return $sum % 10 == 0;
}

sub redact {
  my ($text) = @_;
  my $cards = 0;
  $text =~ s{\b(?:\d{4}[-\s]?){3}\d{4}\b|\b\d{11,19}\b}{
    luhn_valid(${^MATCH}) ? do { ++$cards; $card_marker } : ${^MATCH}
  }gpue;
  my $cvvs = $text =~ s/(?i)\b(?:cvv|cvc|security code|pin)\s*(?:is|[:=])?\s*(\d{3,4})\b/$cvv_marker/gu;
  my $aadhaars = $text =~ s/\b\d{4}[-\s]\d{4}[-\s]\d{4}\b/$aadhaar_marker/gu;
  my $pans = $text =~ s/\b[A-Z]{5}[0-9]{4}[A-Z]\b/$pan_marker/gu;
  return ($text, $cards, $cvvs || 0, $aadhaars || 0, $pans || 0);
}

# The input rule of the text modes: the file's content when it reads as UTF-8,
# else the argument itself as literal text.
sub input_text {
  my ($argument) = @_;
  if (open(my $in, '<:raw', $argument)) {
    local $/;
    my $bytes = <$in>;
    close $in;
    return $bytes if defined $bytes && utf8::decode($bytes);
  }
  my $literal = $argument;
  utf8::decode($literal);
  return $literal;
}

binmode STDOUT, ':utf8';
my @arguments = @ARGV ? @ARGV : (undef);
for my $argument (@arguments) {
  my $text = defined $argument ? input_text($argument) : $demo_text;
  my ($sanitized, $cards, $cvvs, $aadhaars, $pans) = redact($text);
  undef $text;
  print "\x{1F6E1}\x{FE0F} [RC8.7] Executing PCI-DSS & Data Redaction Scan...\n",
        "   \x{251C}\x{2500} Cards Redacted:    $cards\n",
        "   \x{251C}\x{2500} CVVs Redacted:     $cvvs\n",
        "   \x{251C}\x{2500} Aadhaars Redacted: $aadhaars\n",
        "   \x{251C}\x{2500} PANs Redacted:     $pans\n",
        "\n\x{1F4C4} Sanitized Text Output:\n", $sanitized, "\n\n";
  print "\0" if @arguments > 1;
}
